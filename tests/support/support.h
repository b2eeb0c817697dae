// support.h
// Helpers shared by the tests: running build/kavrel as a user or an agent host
// would (argv, a clean environment, standard input) through the child-process
// helper of child.h, and the file helpers of files.h.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "child.h"
#include "files.h"

namespace testing_support {

// build/kavrel.
RunResult runKavrel(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input = "");

// Whether a shared library whose file name contains `name` (e.g. "libcurl.so") is
// mapped into this process.
bool libraryMapped(const std::string& name);

}  // namespace testing_support
