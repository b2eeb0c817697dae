// common.h
// The names every part of the JSON module shares: the kinds of value, a number
// as read, the nesting limit and the error types.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace json {

using platform::Error;
using platform::Result;

// The deepest nesting of arrays and objects that reading and the raw-text
// functions accept; deeper input is an error, never a crash.
inline constexpr int kMaxDepth = 10000;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Number {
    double value = 0;
    int64_t integer = 0;
    bool isInteger = false;  // written as a plain integer that fits int64
};

}  // namespace json
