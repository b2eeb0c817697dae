/*
 * Implements small process-level helpers for tests: running the program under test, opening a
 * loopback socket, and inspecting the test process's own identity and mapped libraries.
 */
#include "support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/identity.h"

namespace testing_support {

std::string localIdentityName() { return client::localIdentity(platform::processEnv()).name; }


RunResult runKavrel(const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env, const std::string& input) {
    return runProgram(KAVREL_BINARY, args, env, input);
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Address fields are big-endian: port 8080 (0x1F90) is stored as bytes 1F 90.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Set after connect(), so the limit covers later reads and writes only. The caller owns the
    // returned descriptor and must close it.
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

bool libraryMapped(const std::string& name) {
    std::ifstream maps("/proc/self/maps");
    std::stringstream s;
    s << maps.rdbuf();
    // Matches any part of the listing, so "libcurl.so" also finds "libcurl.so.4".
    return s.str().find(name) != std::string::npos;
}

}  // namespace testing_support
