// postgres.h
// A real PostgreSQL server of its own for a test or a benchmark: a fresh cluster
// made by initdb in a temporary directory, run as a child process on 127.0.0.1 and a
// free port, with a socket directory of its own. Password (SCRAM) authentication
// over TCP; the superuser "postgres" connects without one over the private socket.
// When the process runs as root, initdb and the server run as the unprivileged
// "postgres" account (or "nobody" when it is missing). The server is stopped and
// its directory removed on destruction, and it goes down with the process that
// started it even if that one is killed.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child.h"
#include "base/error.h"
#include "pg/postgres.h"

namespace testing_support {

// A port on 127.0.0.1 that nothing listens on at the moment (0 when none could
// be had), for a server another process binds.
int freePort();

struct PostgresOptions {
    // Tests run without fsync; a benchmark wants the durability a real server has.
    bool durable = false;
    // Roles that connect over TCP without their password being checked. Most of a
    // short client process's start-up goes into SCRAM's key stretching; tests that
    // start hundreds of processes and do not test authentication use these.
    std::vector<std::string> trustedUsers;
};

class PostgresServer {
public:
    explicit PostgresServer(const PostgresOptions& options = {});
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // False when the server could not be made or started; error() says why.
    bool ok() const { return server_ != nullptr; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

    // Fast shutdown (sessions are ended), waiting until the server is gone.
    void stop();
    // Starts the stopped server again on the same port and data; false on failure.
    bool start();

    // A URI for `user` with `password` to `database` over TCP on 127.0.0.1.
    std::string url(const std::string& user, const std::string& password,
                    const std::string& database = "kavrel") const;

    // Runs one statement as the superuser in `database` over the private socket;
    // the rows as text (NULL as "<null>").
    platform::Result<std::vector<std::vector<std::string>>> query(
        const std::string& sql, const std::vector<platform::PgParam>& params = {},
        const std::string& database = "postgres");

    // Creates a login role with a password and, unless empty, a database it owns.
    bool createUser(const std::string& user, const std::string& password, const std::string& ownedDatabase = "");

    // The server's log so far, for failure messages.
    std::string log() const;

private:
    bool launch();
    // initdb or the server, as the account that runs PostgreSQL, with its output
    // appended to `logPath`.
    ChildOptions childOptions(std::vector<std::string> argv, const std::string& logPath) const;

    PostgresOptions options_;
    std::string bin_;
    std::string dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool switchUser_ = false;
    std::unique_ptr<Child> server_;
    int port_ = 0;
    std::string error_;
    std::optional<platform::PgConnection> admin_;
    std::string adminDatabase_;
};

}  // namespace testing_support
