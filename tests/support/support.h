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

// A TCP connection to 127.0.0.1:`port` whose reads and writes give up after
// 60 s (no test waits on a socket for ever); -1 when it cannot be made.
int connectLoopback(int port);

// The identity build/kavrel gives the command line and a local MCP host when
// run by this process's user: "cli:" and the login name (client/identity.h).
std::string localIdentityName();

// Whether a shared library whose file name contains `name` (e.g. "libcurl.so") is
// mapped into this process.
bool libraryMapped(const std::string& name);

}  // namespace testing_support
