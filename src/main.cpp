// The process entry: hands the arguments after the program name and the three
// standard streams to runCLI, and turns an error into the one line
// "kavrel: <message>" on standard error and exit status 1.
#include <unistd.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/env.h"
#include "platform/io.h"
#include "platform/text.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    platform::FdReader in(STDIN_FILENO);
    platform::FdWriter out(STDOUT_FILENO, "/dev/stdout");
    platform::FdWriter err(STDERR_FILENO, "/dev/stderr");
    auto r = cli::runCLI(args, in, out, err, platform::processEnv());
    if (!r) {
        // The message can carry bytes from outside (service bodies, helper output):
        // keep the report one inert line.
        (void)err.write("kavrel: " + platform::escapeControls(r.error().message()) + "\n");
        return 1;
    }
    return 0;
}
