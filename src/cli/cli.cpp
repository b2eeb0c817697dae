#include "cli/cli.h"

#include <unistd.h>

namespace cli {

platform::Result<void> runCLI(const std::vector<std::string>& args, platform::Reader&,
                              platform::Writer&, platform::Writer&, const platform::Env&) {
    if (args.empty()) return {};
    return platform::fail("not built yet");
}

int runMain(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    platform::FdReader in(STDIN_FILENO);
    platform::FdWriter out(STDOUT_FILENO, "standard output");
    platform::FdWriter err(STDERR_FILENO, "standard error");
    auto env = platform::processEnv();
    auto r = runCLI(args, in, out, err, env);
    if (!r) {
        (void)err.write("kavrel: " + r.error().message() + "\n");
        return 1;
    }
    return 0;
}

}  // namespace cli
