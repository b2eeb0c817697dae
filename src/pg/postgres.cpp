// libpq is used through function pointers resolved at run time; <libpq-fe.h>
// supplies only types and constants here.
#include "pg/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "base/deadline.h"
#include "pg/conninfo.h"
#include "os/shared_library.h"

namespace platform {
namespace {

constexpr const char* kLibpq = "libpq.so.5";
// Where the time-out is ours, the client waits this much longer than the server's
// statement_timeout, so that the server's clean cancellation normally comes first.
constexpr auto kClientGrace = std::chrono::seconds(1);

// ---- libpq, loaded on first use ----

struct PqApi {
    PGconn* (*connectdbParams)(const char* const*, const char* const*, int) = nullptr;
    ConnStatusType (*status)(const PGconn*) = nullptr;
    char* (*errorMessage)(const PGconn*) = nullptr;
    void (*finish)(PGconn*) = nullptr;
    PQnoticeProcessor (*setNoticeProcessor)(PGconn*, PQnoticeProcessor, void*) = nullptr;
    int (*sendQueryParams)(PGconn*, const char*, int, const Oid*, const char* const*, const int*, const int*,
                           int) = nullptr;
    int (*sendPrepare)(PGconn*, const char*, const char*, int, const Oid*) = nullptr;
    int (*sendQueryPrepared)(PGconn*, const char*, int, const char* const*, const int*, const int*, int) = nullptr;
    int (*enterPipelineMode)(PGconn*) = nullptr;
    int (*exitPipelineMode)(PGconn*) = nullptr;
    int (*pipelineSync)(PGconn*) = nullptr;
    int (*socket)(const PGconn*) = nullptr;
    int (*consumeInput)(PGconn*) = nullptr;
    int (*isBusy)(PGconn*) = nullptr;
    PGresult* (*getResult)(PGconn*) = nullptr;
    ExecStatusType (*resultStatus)(const PGresult*) = nullptr;
    char* (*resultErrorField)(const PGresult*, int) = nullptr;
    char* (*resultErrorMessage)(const PGresult*) = nullptr;
    void (*clear)(PGresult*) = nullptr;
    int (*ntuples)(const PGresult*) = nullptr;
    int (*nfields)(const PGresult*) = nullptr;
    char* (*getvalue)(const PGresult*, int, int) = nullptr;
    int (*getisnull)(const PGresult*, int, int) = nullptr;
    int (*getlength)(const PGresult*, int, int) = nullptr;
    char* (*fname)(const PGresult*, int) = nullptr;
    Oid (*ftype)(const PGresult*, int) = nullptr;
    char* (*cmdTuples)(PGresult*) = nullptr;
    PQconninfoOption* (*conninfoParse)(const char*, char**) = nullptr;
    PQconninfoOption* (*conndefaults)() = nullptr;
    void (*conninfoFree)(PQconninfoOption*) = nullptr;
    void (*freemem)(void*) = nullptr;
};

void bindLibpq(SymbolBinder& b, PqApi& a) {
    b.bind("PQconnectdbParams", a.connectdbParams);
    b.bind("PQstatus", a.status);
    b.bind("PQerrorMessage", a.errorMessage);
    b.bind("PQfinish", a.finish);
    b.bind("PQsetNoticeProcessor", a.setNoticeProcessor);
    b.bind("PQsendQueryParams", a.sendQueryParams);
    b.bind("PQsendPrepare", a.sendPrepare);
    b.bind("PQsendQueryPrepared", a.sendQueryPrepared);
    b.bind("PQenterPipelineMode", a.enterPipelineMode);
    b.bind("PQexitPipelineMode", a.exitPipelineMode);
    b.bind("PQpipelineSync", a.pipelineSync);
    b.bind("PQsocket", a.socket);
    b.bind("PQconsumeInput", a.consumeInput);
    b.bind("PQisBusy", a.isBusy);
    b.bind("PQgetResult", a.getResult);
    b.bind("PQresultStatus", a.resultStatus);
    b.bind("PQresultErrorField", a.resultErrorField);
    b.bind("PQresultErrorMessage", a.resultErrorMessage);
    b.bind("PQclear", a.clear);
    b.bind("PQntuples", a.ntuples);
    b.bind("PQnfields", a.nfields);
    b.bind("PQgetvalue", a.getvalue);
    b.bind("PQgetisnull", a.getisnull);
    b.bind("PQgetlength", a.getlength);
    b.bind("PQfname", a.fname);
    b.bind("PQftype", a.ftype);
    b.bind("PQcmdTuples", a.cmdTuples);
    b.bind("PQconninfoParse", a.conninfoParse);
    b.bind("PQconndefaults", a.conndefaults);
    b.bind("PQconninfoFree", a.conninfoFree);
    b.bind("PQfreemem", a.freemem);
}

Result<const PqApi*> pqApi() {
    return loadLibrary<PqApi>({kLibpq, "PostgreSQL", " (libpq 14 or later is needed)", bindLibpq});
}

// `text` with every run of white space (line breaks included) made one space, and
// none at either end.
std::string foldSpaces(std::string_view text) {
    std::string out;
    for (char c : text) {
        const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// libpq's multi-line messages as one line: the first line, and the first line of
// each further attempt to connect (one per host address tried); hints, CONTEXT and
// DETAIL lines are left out. A leading severity ("ERROR:", "FATAL:") is dropped,
// runs of white space made single, the lines joined by "; ".
std::string oneLine(std::string_view text) {
    static constexpr std::string_view kSeverities[] = {"ERROR:", "FATAL:", "PANIC:"};
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!out.empty() && !line.starts_with("connection to server")) continue;
        for (std::string_view severity : kSeverities)
            if (line.starts_with(severity)) line.remove_prefix(severity.size());
        const std::string folded = foldSpaces(line);
        if (folded.empty()) continue;
        if (!out.empty()) out += "; ";
        out += folded;
    }
    return out.empty() ? "unknown libpq error" : out;
}

bool mentionsSetting(std::string_view options, std::string_view name) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    std::string o(options), n(name);
    std::transform(o.begin(), o.end(), o.begin(), lower);
    std::transform(n.begin(), n.end(), n.begin(), lower);
    return o.find(n) != std::string::npos;
}

void ignoreNotice(void*, const char*) {}

struct ConninfoFree {
    void (*fn)(PQconninfoOption*) = nullptr;
    void operator()(PQconninfoOption* o) const {
        if (o != nullptr) fn(o);
    }
};
using ConninfoOptions = std::unique_ptr<PQconninfoOption, ConninfoFree>;

const char* valueOf(const PQconninfoOption* opts, std::string_view keyword) {
    for (const PQconninfoOption* o = opts; o != nullptr && o->keyword != nullptr; ++o)
        if (keyword == o->keyword) return o->val;
    return nullptr;
}

}  // namespace

std::string sqlStateOf(const Error& err) {
    const SqlState* s = err.find<SqlState>();
    return s ? s->code : "";
}

// ---- PgResult ----

PgResult::PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
PgResult& PgResult::operator=(PgResult&& o) noexcept {
    if (this != &o) {
        PgResult old(std::move(*this));
        r_ = std::exchange(o.r_, nullptr);
    }
    return *this;
}
// A result exists only once libpq was loaded.
PgResult::~PgResult() {
    if (r_ != nullptr) (*pqApi())->clear(r_);
}
int PgResult::rows() const { return (*pqApi())->ntuples(r_); }
int PgResult::columns() const { return (*pqApi())->nfields(r_); }
bool PgResult::isNull(int row, int column) const { return (*pqApi())->getisnull(r_, row, column) != 0; }
std::string_view PgResult::text(int row, int column) const {
    const PqApi* a = *pqApi();
    return {a->getvalue(r_, row, column), static_cast<size_t>(a->getlength(r_, row, column))};
}
std::string_view PgResult::columnName(int column) const {
    const char* n = (*pqApi())->fname(r_, column);
    return n ? n : "";
}
uint32_t PgResult::columnType(int column) const { return (*pqApi())->ftype(r_, column); }
int64_t PgResult::affectedRows() const {
    std::string_view s = (*pqApi())->cmdTuples(r_);
    int64_t n = 0;
    std::from_chars(s.data(), s.data() + s.size(), n);
    return n;
}

// ---- PgConnection ----

struct PgConnection::Impl {
    const PqApi* api = nullptr;
    PGconn* conn = nullptr;
    // How long to wait for an answer on the client side; none when the connection
    // string sets its own statement time-out or there is no time-out.
    std::optional<std::chrono::nanoseconds> answerWait;
    // The statements prepared on this connection.
    std::vector<const PgStatement*> prepared;

    ~Impl() { close(); }
    void close() {
        if (conn != nullptr) api->finish(std::exchange(conn, nullptr));
    }
    Error lost() {
        Error e(oneLine(api->errorMessage(conn)));
        if (api->status(conn) != CONNECTION_OK) close();
        return e;
    }
    // libpq's message, with the connection closed: what it was doing is unknown.
    Error broken() {
        Error e(oneLine(api->errorMessage(conn)));
        close();
        return e;
    }
    bool isPrepared(const PgStatement* s) const {
        return std::find(prepared.begin(), prepared.end(), s) != prepared.end();
    }
    Deadline answerDeadline() const {
        return answerWait ? Deadline::after(*answerWait) : Deadline::never();
    }
    // Reads until the next result can be taken without blocking. Past `deadline`
    // the connection is closed: the statement's fate is unknown, and closing ends
    // it on the server.
    Result<void> awaitInput(const Deadline& deadline) {
        while (api->isBusy(conn)) {
            pollfd pfd{api->socket(conn), POLLIN, 0};
            const int n = ::poll(&pfd, 1, deadline.waitMs());
            if (n < 0 && errno == EINTR) continue;
            // A wait is at most poll()'s longest; the deadline may lie beyond it.
            if (n == 0 && !deadline.passed()) continue;
            if (n == 0) {
                const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*answerWait).count();
                close();
                return fail(Error::withPayload("no answer from the database within " + std::to_string(ms) + " ms",
                                               PgNoAnswer{}));
            }
            if (api->consumeInput(conn) == 0) return fail(lost());
        }
        return {};
    }
    // Takes the results of one command, up to the null one that ends them: the
    // last success into `done`, the first failure into `failed` (a command that a
    // pipeline skipped after an earlier error is neither).
    Result<void> takeResults(const Deadline& deadline, std::optional<PgResult>& done, std::optional<PgResult>& failed) {
        for (;;) {
            if (auto ok = awaitInput(deadline); !ok) return ok;
            PGresult* r = api->getResult(conn);
            if (r == nullptr) return {};
            PgResult owned(r);
            const ExecStatusType st = api->resultStatus(r);
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) done.emplace(std::move(owned));
            else if (st != PGRES_PIPELINE_ABORTED && !failed) failed.emplace(std::move(owned));
        }
    }
    // The error a failed result reports: the server's primary message and SQLSTATE.
    Error failure(const PGresult* r) {
        const char* state = api->resultErrorField(r, PG_DIAG_SQLSTATE);
        const char* primary = api->resultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        std::string text = primary ? foldSpaces(primary) : oneLine(api->resultErrorMessage(r));
        if (api->status(conn) != CONNECTION_OK) close();
        if (state != nullptr) return Error::withPayload(std::move(text), SqlState{state});
        return Error(std::move(text));
    }
};

PgConnection::PgConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgConnection::PgConnection(PgConnection&&) noexcept = default;
PgConnection& PgConnection::operator=(PgConnection&&) noexcept = default;
PgConnection::~PgConnection() = default;

bool PgConnection::usable() const { return impl_ && impl_->conn != nullptr; }

Result<PgConnection> PgConnection::open(std::string_view conninfo, const PgOptions& options) {
    if (auto ok = checkConnString(conninfo); !ok) return fail(ok.error());
    auto api = pqApi();
    if (!api) return fail(api.error());
    const PqApi* a = *api;

    char* parseError = nullptr;
    ConninfoOptions parsed(a->conninfoParse(std::string(conninfo).c_str(), &parseError), {a->conninfoFree});
    if (!parsed) {
        // Not reached for a checked string; the message is not shown, it may quote it.
        if (parseError != nullptr) a->freemem(parseError);
        return fail("libpq could not read the connection string");
    }
    ConninfoOptions defaults(a->conndefaults(), {a->conninfoFree});

    std::vector<std::string> keywords, values;
    for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
        if (o->val == nullptr) continue;
        keywords.emplace_back(o->keyword);
        values.emplace_back(o->val);
    }
    // What the string leaves open, libpq takes from its environment; ours comes last.
    auto ownOrEnv = [&](std::string_view keyword) -> const char* {
        if (const char* v = valueOf(parsed.get(), keyword)) return v;
        return valueOf(defaults.get(), keyword);
    };
    const bool bounded = options.timeout > std::chrono::nanoseconds::zero();
    std::optional<std::chrono::nanoseconds> answerWait;
    if (bounded && ownOrEnv("connect_timeout") == nullptr) {
        const auto secs = std::chrono::ceil<std::chrono::seconds>(options.timeout).count();
        keywords.emplace_back("connect_timeout");
        values.push_back(std::to_string(std::clamp<int64_t>(secs, 2, INT_MAX)));
    }
    std::vector<std::pair<std::string, std::string>> settings = options.settings;
    const char* givenOptions = ownOrEnv("options");
    std::string sessionOptions = givenOptions ? givenOptions : "";
    if (bounded && !mentionsSetting(sessionOptions, "statement_timeout")) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(options.timeout).count();
        settings.emplace_back("statement_timeout", std::to_string(std::min<int64_t>(ms, INT_MAX)));
        answerWait = saturatingAdd(options.timeout, kClientGrace);
    }
    bool added = false;
    for (const auto& [name, value] : settings) {
        if (mentionsSetting(givenOptions ? givenOptions : "", name)) continue;
        if (!sessionOptions.empty()) sessionOptions += ' ';
        sessionOptions += "-c " + name + "=";
        for (char ch : value) {
            // libpq's options split at spaces; a backslash keeps one in a value.
            if (ch == ' ' || ch == '\\') sessionOptions += '\\';
            sessionOptions += ch;
        }
        added = true;
    }
    if (added) {
        auto it = std::find(keywords.begin(), keywords.end(), "options");
        if (it != keywords.end()) {
            values[static_cast<size_t>(it - keywords.begin())] = sessionOptions;
        } else {
            keywords.emplace_back("options");
            values.push_back(sessionOptions);
        }
    }

    std::vector<const char*> kw, val;
    for (size_t i = 0; i < keywords.size(); ++i) {
        kw.push_back(keywords[i].c_str());
        val.push_back(values[i].c_str());
    }
    kw.push_back(nullptr);
    val.push_back(nullptr);

    auto impl = std::make_unique<Impl>();
    impl->api = a;
    impl->answerWait = answerWait;
    impl->conn = a->connectdbParams(kw.data(), val.data(), 0);
    if (impl->conn == nullptr) return fail("out of memory connecting to the database");
    if (a->status(impl->conn) != CONNECTION_OK) return fail(oneLine(a->errorMessage(impl->conn)));
    // Notices (say "relation already exists, skipping") would go to stderr.
    a->setNoticeProcessor(impl->conn, ignoreNotice, nullptr);
    return PgConnection(std::move(impl));
}

Result<PgResult> PgConnection::exec(std::string_view sql, const std::vector<PgParam>& params) {
    if (!usable()) return fail("the database connection is closed");
    Impl& c = *impl_;
    const PqApi* a = c.api;
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const PgParam& p : params) values.push_back(p ? p->c_str() : nullptr);
    if (a->sendQueryParams(c.conn, std::string(sql).c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0) == 0) {
        return fail(c.lost());
    }
    return awaitResult();
}

Result<PgResult> PgConnection::execPipeline(std::span<const PgStep> steps) {
    if (!usable()) return fail("the database connection is closed");
    if (steps.empty()) return fail("no statement to run");
    Impl& c = *impl_;
    const PqApi* a = c.api;
    // The commands sent, in order: a statement being prepared, or nullptr for a run.
    std::vector<const PgStatement*> commands;
    if (a->enterPipelineMode(c.conn) == 0) return fail(c.broken());
    std::vector<const char*> values;
    for (const PgStep& step : steps) {
        const PgStatement* st = step.statement;
        if (!c.isPrepared(st) && std::find(commands.begin(), commands.end(), st) == commands.end()) {
            if (a->sendPrepare(c.conn, st->name, st->sql, 0, nullptr) == 0) return fail(c.broken());
            commands.push_back(st);
        }
        values.clear();
        for (const PgParam& p : step.params) values.push_back(p ? p->c_str() : nullptr);
        if (a->sendQueryPrepared(c.conn, st->name, static_cast<int>(values.size()), values.data(), nullptr, nullptr,
                                 0) == 0) {
            return fail(c.broken());
        }
        commands.push_back(nullptr);
    }
    if (a->pipelineSync(c.conn) == 0) return fail(c.broken());

    // Each command's results end with a null one; after the first error the
    // server skips the rest (PGRES_PIPELINE_ABORTED) up to the sync.
    const Deadline deadline = c.answerDeadline();
    std::optional<PgResult> last, failed;
    // A connection lost mid-way is closed. The server's last word (say the session
    // was ended) says more than libpq's.
    auto lost = [&](std::optional<Error> why = std::nullopt) {
        Error e = failed ? c.failure(failed->r_) : why ? std::move(*why) : c.broken();
        c.close();
        return fail(std::move(e));
    };
    for (const PgStatement* preparing : commands) {
        std::optional<PgResult> done;
        if (auto ok = c.takeResults(deadline, done, failed); !ok) return lost(ok.error());
        if (a->status(c.conn) != CONNECTION_OK) return lost();
        if (!done) continue;
        if (preparing != nullptr) c.prepared.push_back(preparing);
        else last = std::move(done);
    }
    if (auto ok = c.awaitInput(deadline); !ok) return lost(ok.error());
    PgResult sync(a->getResult(c.conn));
    if (sync.r_ == nullptr || a->resultStatus(sync.r_) != PGRES_PIPELINE_SYNC || a->exitPipelineMode(c.conn) == 0)
        return lost();
    if (failed) return fail(c.failure(failed->r_));
    if (!last) return lost();
    return std::move(*last);
}

Result<PgResult> PgConnection::awaitResult() {
    Impl& c = *impl_;
    const Deadline deadline = c.answerDeadline();
    std::optional<PgResult> last, failed;
    if (auto ok = c.takeResults(deadline, last, failed); !ok) return fail(ok.error());
    if (failed) return fail(c.failure(failed->r_));
    if (!last) {
        // No result at all: the connection broke before the answer.
        return fail(c.lost());
    }
    return std::move(*last);
}

}  // namespace platform
