// config.h
// The effective configuration of one run: a plain value built once by loadConfig
// (client/config.h) and copied wherever it is needed.
#pragma once

#include <cstdint>
#include <string>

namespace state {

struct Config {
    std::string BaseURL;
    std::string AuthMode;  // "bearer" or "qel402"
    std::string TokenFile;
    std::string StateDir;
    int64_t DailyBudgetSats = 0;
    int64_t MaxCallSats = 0;
    bool Qel402AutoPay = false;
    int64_t Qel402MaxTopupSats = 0;
    int64_t Qel402DailyTopupBudgetSats = 0;
    std::string Qel402ClientPath;
    int64_t HTTPTimeout = 0;  // nanoseconds
};

}  // namespace state
