// The process entry: hands the arguments after the program name and the three
// standard streams to runCLI, and turns an error into the one line
// "kavrel: <message>" on standard error and exit status 1. Running out of memory
// where no closer boundary caught it ends the same way: "kavrel: out of memory
// while running <command>", and so does any other exception (a thread that could
// not be started, say): "kavrel: <command> failed: <what it says>".
#include <unistd.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "base/env.h"
#include "base/io.h"
#include "base/text.h"

namespace {

int run(int argc, char** argv, platform::Writer& err) {
    std::vector<std::string> args(argv + 1, argv + argc);
    platform::FdReader in(STDIN_FILENO, "standard input");
    platform::FdWriter out(STDOUT_FILENO, "/dev/stdout");
    auto r = cli::runCLI(args, in, out, err, platform::processEnv());
    if (!r) {
        // The message can carry bytes from outside (service bodies, helper output):
        // keep the report one inert line.
        (void)err.write("kavrel: " + platform::escapeControls(r.error().message()) + "\n");
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    platform::FdWriter err(STDERR_FILENO, "/dev/stderr");
    // Everything the command held is freed by the time a handler runs.
    const auto command = [&] { return argc > 1 ? platform::escapeControls(argv[1]) : std::string("kavrel"); };
    try {
        return run(argc, argv, err);
    } catch (const std::bad_alloc&) {
        (void)err.write("kavrel: out of memory while running " + command() + "\n");
    } catch (const std::exception& e) {
        (void)err.write("kavrel: " + command() + " failed: " + platform::escapeControls(e.what()) + "\n");
    } catch (...) {
        (void)err.write("kavrel: " + command() + " failed\n");
    }
    return 1;
}
