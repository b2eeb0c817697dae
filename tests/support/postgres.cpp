#include "postgres.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace testing_support {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 30s;
constexpr int kPortAttempts = 5;

// The bin directory of the newest PostgreSQL installed the Debian way.
std::string findBinDir() {
    std::string best;
    int bestVersion = -1;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
        const std::string name = e.path().filename();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (!std::filesystem::exists(e.path() / "bin" / "initdb", ec)) continue;
        if (const int v = std::stoi(name); v > bestVersion) {
            bestVersion = v;
            best = (e.path() / "bin").string();
        }
    }
    return best;
}


std::string quoteLiteral(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

std::string quoteIdent(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
}


PostgresServer::PostgresServer(const PostgresOptions& options) : options_(options) {
    bin_ = findBinDir();
    if (bin_.empty()) {
        error_ = "no PostgreSQL server under /usr/lib/postgresql (scripts/bootstrap installs it)";
        return;
    }
    uid_ = ::getuid();
    gid_ = ::getgid();
    if (::geteuid() == 0) {
        // initdb and the server refuse to run as root.
        const passwd* pw = ::getpwnam("postgres");
        if (pw == nullptr) pw = ::getpwnam("nobody");
        if (pw == nullptr) {
            error_ = "no unprivileged account (postgres or nobody) to run PostgreSQL as";
            return;
        }
        switchUser_ = true;
        uid_ = pw->pw_uid;
        gid_ = pw->pw_gid;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavrel-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    ::mkdir((dir_ + "/sock").c_str(), 0700);
    if (switchUser_ && (::chown(dir_.c_str(), uid_, gid_) != 0 || ::chown((dir_ + "/sock").c_str(), uid_, gid_) != 0)) {
        error_ = "cannot hand the data directory to the server's account";
        return;
    }
    Child initdb(childOptions({bin_ + "/initdb", "-D", dir_ + "/data", "-U", "postgres", "--auth-local=trust",
                          "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync"},
                         dir_ + "/initdb.log"));
    if (initdb.waitFor(120s) != 0) {
        std::ostringstream s;
        s << std::ifstream(dir_ + "/initdb.log").rdbuf();
        error_ = "initdb failed: " + (initdb.started() ? s.str() : initdb.error());
        return;
    }
    if (!options_.trustedUsers.empty()) {
        // The first matching line of pg_hba.conf decides.
        const std::string hba = dir_ + "/data/pg_hba.conf";
        std::ostringstream old;
        old << std::ifstream(hba).rdbuf();
        std::ofstream out(hba, std::ios::trunc);
        for (const std::string& user : options_.trustedUsers) out << "host all " << user << " 127.0.0.1/32 trust\n";
        out << old.str();
    }
    for (int attempt = 0; attempt < kPortAttempts && !ok(); ++attempt) {
        port_ = freePort();
        if (!launch()) continue;
    }
}

PostgresServer::~PostgresServer() {
    admin_.reset();
    if (server_) {
        // Immediate shutdown: nothing here needs to survive. A server that does not
        // go down is killed with the Child.
        server_->signal(SIGQUIT);
        server_->waitFor(kStopTimeout);
        server_.reset();
    }
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

ChildOptions PostgresServer::childOptions(std::vector<std::string> argv, const std::string& logPath) const {
    ChildOptions o{.argv = std::move(argv), .env = Environment{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}},
                   .in = Stream::Null, .logFile = logPath, .ownSession = true};
    if (switchUser_) o.runAs = std::pair{uid_, gid_};
    return o;
}

bool PostgresServer::launch() {
    std::vector<std::string> argv = {bin_ + "/postgres", "-D", dir_ + "/data", "-p", std::to_string(port_),
                                     "-h", "127.0.0.1", "-k", dir_ + "/sock", "-c", "max_connections=200"};
    if (!options_.durable) {
        for (const char* s : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"}) {
            argv.push_back("-c");
            argv.push_back(s);
        }
    }
    // SIGQUIT is the server's immediate shutdown: it goes down with this process.
    ChildOptions o = childOptions(argv, dir_ + "/server.log");
    o.deathSignal = SIGQUIT;
    server_ = std::make_unique<Child>(std::move(o));
    if (!server_->started()) {
        error_ = server_->error();
        server_.reset();
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!server_->running()) {
            server_.reset();
            error_ = "the server ended while starting: " + log();
            return false;
        }
        auto c = platform::PgConnection::open(
            "host=" + dir_ + "/sock port=" + std::to_string(port_) + " user=postgres dbname=postgres",
            {std::chrono::seconds(5), {}});
        if (c) return true;
        std::this_thread::sleep_for(20ms);
    }
    error_ = "the server did not accept connections in time: " + log();
    server_.reset();  // killed and reaped
    return false;
}

void PostgresServer::stop() {
    admin_.reset();
    if (!server_) return;
    server_->signal(SIGINT);  // fast shutdown
    server_->waitFor(kStopTimeout);
    server_.reset();  // killed if it did not go down in time
}

bool PostgresServer::start() {
    if (server_) return true;
    return launch();
}

std::string PostgresServer::url(const std::string& user, const std::string& password,
                                const std::string& database) const {
    return "postgresql://" + user + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

platform::Result<std::vector<std::vector<std::string>>> PostgresServer::query(
    const std::string& sql, const std::vector<platform::PgParam>& params, const std::string& database) {
    if (!admin_ || !admin_->usable() || adminDatabase_ != database) {
        admin_.reset();
        auto c = platform::PgConnection::open(
            "host=" + dir_ + "/sock port=" + std::to_string(port_) + " user=postgres dbname=" + database,
            {std::chrono::seconds(30), {}});
        if (!c) return platform::fail(c.error());
        admin_ = std::move(*c);
        adminDatabase_ = database;
    }
    auto r = admin_->exec(sql, params);
    if (!r) return platform::fail(r.error());
    std::vector<std::vector<std::string>> rows;
    for (int i = 0; i < r->rows(); ++i) {
        std::vector<std::string> row;
        for (int j = 0; j < r->columns(); ++j) row.emplace_back(r->isNull(i, j) ? "<null>" : r->text(i, j));
        rows.push_back(std::move(row));
    }
    return rows;
}

bool PostgresServer::createUser(const std::string& user, const std::string& password,
                                const std::string& ownedDatabase) {
    if (!query("CREATE ROLE " + quoteIdent(user) + " LOGIN PASSWORD " + quoteLiteral(password))) return false;
    return ownedDatabase.empty() ||
           query("CREATE DATABASE " + quoteIdent(ownedDatabase) + " OWNER " + quoteIdent(user)).has_value();
}

std::string PostgresServer::log() const {
    std::ostringstream s;
    s << std::ifstream(dir_ + "/server.log").rdbuf();
    return s.str();
}

}  // namespace testing_support
