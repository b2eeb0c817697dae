/*
 * Runs the kavrel binary through runProgram and looks for libraries in this process's memory map.
 */
#include "support.h"

#include <fstream>
#include <sstream>

namespace testing_support {

RunResult runKavrel(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input) {
    return runProgram(KAVREL_BINARY, args, env, input);
}

bool libraryMapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream s;
    s << maps.rdbuf();
    // Matches anywhere in the map's text, directory names included.
    return s.str().find(name) != std::string::npos;
}

}  // namespace testing_support
