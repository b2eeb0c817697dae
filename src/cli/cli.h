// cli.h
// The command line: runCLI runs one command with explicit streams and returns its
// error; main prints it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/env.h"
#include "base/io.h"

namespace cli {

platform::Result<void> runCLI(const std::vector<std::string>& args, platform::Reader& in,
                              platform::Writer& out, platform::Writer& err,
                              const platform::Env& env);

}  // namespace cli
