/*
 * Joins the HTTP service and the spending ledger behind one client object. Service requests go out
 * through service_, with documents_ and catalogs_ keeping the public documents and the decoded
 * catalog between calls. Ledger operations first ask ledger() for a handle, which is opened on
 * first use and then shared under ledgerMu_, and they convert the ledger's records into the
 * client's own types. A paid call gets both sides through a context of references and callbacks.
 * Joining a write group changes which handle ledger() gives out, so it belongs before the first
 * paid call.
 */
#include "client/api_client.h"

#include <chrono>
#include <utility>

#include "client/bearer.h"
#include "client/tool_names.h"
#include "client/spend_steps.h"
#include "os/fs.h"
#include "os/process.h"
#include "base/text.h"
#include "base/utf8.h"
#include "state/group_commit.h"
#include "state/ledger.h"
#include "state/private_files.h"
#include "state/locked_ledger.h"
#include "state/open_ledger.h"

namespace client {

using platform::fail;

namespace {

// Counted in bytes after trimming, not in characters: a reason of exactly 1000 bytes passes, and
// 500 two-byte letters already fill it.
constexpr size_t kMaxPauseReasonBytes = 1000;

// Whether the journal's tool (its short name: dns-lookup) is one `pattern`
// holds: the names the tool /api/<short name> answers to, as the tool filter
// matches them (the journal keeps no catalog to tell a safe name it was
// shortened to).
bool journaledToolMatches(std::string_view shortName, const ToolPattern& pattern) {
    // Only the path is filled in, as the spellings are derived from it: dns-lookup becomes
    // /api/dns-lookup, and toolName gives the name that goes with that path.
    CatalogEndpoint ep;
    ep.Path = "/api/" + std::string(shortName);
    return ToolSpellings(ep, toolName(ep)).matches(pattern);
}

}  // namespace

void Usage::writeJSON(json::Writer& w) const {
    // UsageState is filled by position, so the order of these four values must follow its fields;
    // the three counters share a type here and a swap would still compile.
    state::UsageState{DateUTC, APISats, Calls, TopupSats}.writeJSON(w);
}

void Usage::writeDetailJSON(json::Writer& w) const {
    w.beginObject();
    // writeFields adds its keys to the object opened above, where writeJSON would write an object
    // of its own.
    state::UsageState{DateUTC, APISats, Calls, TopupSats}.writeFields(w);
    w.key("tool_sats");
    w.beginObject();
    for (const auto& [tool, sats] : ToolSats) {
        w.key(tool);
        w.integer(sats);
    }
    w.endObject();
    // The key is left out altogether when nothing is paused, so its presence alone tells a reader
    // that a pause is on.
    if (Paused) {
        w.key("paused");
        Paused->writeJSON(w);
    }
    w.endObject();
}

std::string PauseState::message() const { return state::pausedMessage({since, reason}); }

void PauseState::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("since");
    w.string(since);
    w.key("reason");
    w.string(reason);
    w.endObject();
}

namespace {

// The given transport shared, or libcurl transports made as needed.
Service serviceFor(const Config& cfg, const platform::Env& env, std::unique_ptr<Transport> transport) {
    if (transport) return Service(cfg.BaseURL, std::move(transport));
    // The lambda holds copies of env and the time-out, since Service calls it later, when the
    // references given to this function may be gone.
    return Service(cfg.BaseURL, [env, timeout = cfg.HTTPTimeout] { return newHTTPTransport(env, timeout); });
}

}  // namespace

// Members are initialised in the order the class declares them: localIdentity_ reads env_, and
// service_ reads cfg_ and env_, so those two must stay declared first. The parameters have been
// moved from by then, which is why the members are read instead.
APIClient::APIClient(Config cfg, platform::Env env, std::unique_ptr<Transport> transport)
    : cfg_(std::move(cfg)),
      env_(std::move(env)),
      localIdentity_(localIdentity(env_)),
      service_(serviceFor(cfg_, env_, std::move(transport))),
      policies_(std::make_shared<PolicyCache>()) {}

APIClient::APIClient(Config cfg, platform::Env env, TransportFactory make)
    : cfg_(std::move(cfg)),
      env_(std::move(env)),
      localIdentity_(localIdentity(env_)),
      service_(cfg_.BaseURL, std::move(make)),
      policies_(std::make_shared<PolicyCache>()) {}

// Defined here because the header only forward-declares state::Ledger, and destroying a unique_ptr
// needs the complete type.
APIClient::~APIClient() = default;

state::Settings APIClient::ledgerSettings() const {
    return state::Settings{
        .stateDir = cfg_.StateDir,
        .budgets = {.apiSats = cfg_.DailyBudgetSats, .topupSats = cfg_.Qel402DailyTopupBudgetSats},
        .ledgerURL = cfg_.LedgerURL,
        .timeout = cfg_.HTTPTimeout,
    };
}

// The returned pointer stays owned by this client and is used after ledgerMu_ is released; the
// mutex covers only opening and choosing the handle. A failed open is not remembered, so the next
// operation tries again.
Result<state::Ledger*> APIClient::ledger() {
    platform::MutexLock lock(ledgerMu_);
    if (!ledger_) {
        auto opened = state::openLedger(ledgerSettings());
        if (!opened) return fail(opened.error());
        ledger_ = state::lockedLedger(std::move(*opened));
    }
    // The grouped handle is built on the first request after a group was joined, and from then on
    // it is preferred to the plain one. It is made from *ledger_, so ledger_ must exist first and,
    // being declared earlier, is destroyed later.
    if (group_ && !grouped_) grouped_ = state::groupCommitted(*ledger_, group_);
    return grouped_ ? grouped_.get() : ledger_.get();
}

Result<std::shared_ptr<state::GroupCommit>> APIClient::groupLedgerWrites() {
    // The group gets a second handle opened from the same settings, and ledger_ is left alone. If
    // opening fails, nothing has been joined and the client goes on as before.
    auto writer = state::openLedger(ledgerSettings());
    if (!writer) return fail(writer.error());
    auto group = std::make_shared<state::GroupCommit>(std::move(*writer));
    joinLedgerWrites(group);
    return group;
}

void APIClient::joinLedgerWrites(std::shared_ptr<state::GroupCommit> group) {
    platform::MutexLock lock(ledgerMu_);
    group_ = std::move(group);
    // Dropping the old wrapper makes the next ledger() build one for the new group. Pointers to
    // the old wrapper end here, so no operation may still be using one.
    grouped_.reset();
}

Result<std::string> APIClient::publicRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    return service_.request(method, path, body, "");
}

Result<Catalog> APIClient::catalog() { return service_.catalog(); }

Result<std::shared_ptr<const std::string>> APIClient::publicDocument(const std::string& path, std::stop_token stop) {
    // The credential is worked out anew for each request, so a changed token leads to copies of
    // its own instead of those kept for the old one.
    return documents_->get(service_, path, credential(), std::move(stop));
}

Result<std::shared_ptr<const KeptCatalog>> APIClient::keptCatalog(std::stop_token stop) {
    auto bytes = publicDocument("/v1/catalog", std::move(stop));
    if (!bytes) return fail(bytes.error());
    return catalogs_.of(std::move(*bytes));
}

// The mode's name and a line break come before the value, so a token and a helper path with the
// same text still give different keys: "bearer\nabc" and "qel402\nabc".
std::string APIClient::credential() const {
    switch (cfg_.AuthMode) {
        case Auth::Bearer: {
            // A token that cannot be loaded makes the call fail later, where
            // it always did; until then the copies are those of no token.
            auto token = loadToken(cfg_, env_);
            return "bearer\n" + (token ? *token : std::string());
        }
        case Auth::Qel402: return "qel402\n" + cfg_.Qel402ClientPath;
    }
    return {};
}

Result<std::string> APIClient::bearerRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    // The origin comes first, so for a refused base URL the token is not even read.
    if (auto origin = validateBearerOrigin(cfg_.BaseURL); !origin) return fail(origin.error());
    auto token = loadToken(cfg_, env_);
    if (!token) return fail(token.error());
    return service_.request(method, path, body, "Bearer " + *token);
}

Result<std::string> APIClient::balance() { return bearerRequest("GET", "/v1/balance", std::nullopt); }

Result<json::Object> APIClient::createSession(int64_t amountSats, TokenHandling token) {
    // A paid session whose token cannot be stored is money lost: make sure the
    // token's directory is usable before buying.
    if (token == TokenHandling::Store) {
        if (auto dir = state::ensurePrivateDir(platform::dirName(cfg_.TokenFile)); !dir)
            return fail(dir.error());
    }

    auto body = publicRequest("POST", "/v1/sessions", "{\"amount_sats\":" + std::to_string(amountSats) + "}");
    if (!body) return fail(body.error());
    auto doc = json::parse(*body);
    if (!doc) return platform::failWrap("session response was not JSON", doc.error());
    // A JSON null is let through with an empty session, so it fails below for its missing token
    // rather than as bad JSON.
    if (!doc->isNull() && !doc->isObject())
        return fail("session response was not JSON: cannot decode a JSON value that is not an object into a map");
    json::Object session;
    if (doc->isObject()) session = std::move(doc->asObject());

    const json::Value* value = session.find("token");
    // A token of only white space would be stored as an empty line.
    if (value == nullptr || !value->isString() || platform::trimSpace(value->asString()).empty())
        return fail("session response did not contain a token");

    if (token == TokenHandling::Store) {
        // `value` points into `session`, so the token has to be stored before erase removes the
        // member it points to.
        if (auto stored = storeToken(cfg_.TokenFile, value->asString()); !stored) return fail(stored.error());
        session.erase("token");
        session.set("token_saved", json::Value(true));
        session.set("token_file", json::Value(cfg_.TokenFile));
    }
    return session;
}

// Counters and pause switch come from two separate reads, and a failure of either fails the whole
// call, so a caller never gets counters with the pause state silently missing.
Result<Usage> APIClient::usage() {
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    auto today = (*ledger)->readToday();
    if (!today) return fail(today.error());
    auto paused = (*ledger)->readPause();
    if (!paused) return fail(paused.error());
    Usage u{today->DateUTC, today->APISats, today->Calls, today->TopupSats};
    u.ToolSats.insert(today->ToolSats.begin(), today->ToolSats.end());
    if (*paused) u.Paused = PauseState{(*paused)->since, (*paused)->reason};
    return u;
}

Result<UsageReport> APIClient::usageReport(const UsageQuery& query) {
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    std::string since = query.since, until = query.until;
    // The ledger is asked for its day only when a bound is missing. Each bound is filled on its
    // own: an `until` of yesterday without a `since` makes `since` today, and the check below then
    // refuses the range.
    if (since.empty() || until.empty()) {
        // Today is the ledger's day: the database server's for a shared ledger.
        auto today = (*ledger)->readToday();
        if (!today) return fail(today.error());
        if (since.empty()) since = today->DateUTC;
        if (until.empty()) until = today->DateUTC;
    }
    // Comparing text works because YYYY-MM-DD with leading zeros sorts in date order. Equal bounds
    // pass and give a range of one day.
    if (until < since) return fail("the range ends on " + until + ", before it starts on " + since);
    auto records = (*ledger)->readCalls(since, until);
    if (!records) return fail(records.error());
    std::optional<ToolPattern> tool;
    if (!query.tool.empty()) tool.emplace(query.tool);
    std::vector<JournaledCall> calls;
    calls.reserve(records->size());
    for (state::CallRecord& r : *records) {
        // The filter has to run before the record is converted, since the next statement moves
        // r.tool away.
        if (tool && !journaledToolMatches(r.tool, *tool)) continue;
        // Strings are moved out of the records, which are not used again after this loop; the
        // outcome is turned from the ledger's enum into its name.
        calls.push_back(JournaledCall{.time = std::move(r.time),
                                    .tool = std::move(r.tool),
                                    .priceSats = r.priceSats,
                                    .payment = std::move(r.payment),
                                    .outcome = std::string(state::outcomeName(r.outcome)),
                                    .httpStatus = r.httpStatus,
                                    .durationMs = r.durationMs,
                                    .host = std::move(r.host),
                                    .pid = r.pid,
                                    .mcpClient = std::move(r.mcpClient),
                                    .callID = std::move(r.id),
                                    .client = std::move(r.client)});
    }
    return summarize(std::move(since), std::move(until), query.by, std::move(calls));
}

// Trimming comes first, so blanks and line breaks around the text count neither towards the length
// nor as control characters. All checks end before the ledger is opened, and an empty reason
// passes them.
Result<PauseState> APIClient::pause(std::string_view text) {
    const std::string_view reason = platform::trimSpace(text);
    if (reason.size() > kMaxPauseReasonBytes)
        return fail("pause reason is longer than " + std::to_string(kMaxPauseReasonBytes) + " bytes");
    // The loop steps by whole characters, not bytes. UTF-8 continuation bytes run from 0x80 to
    // 0xBF, so a test byte by byte would take parts of ordinary letters for C1 controls.
    for (size_t i = 0; i < reason.size();) {
        const platform::DecodedRune r = platform::decodeRune(reason, i);
        // The width tells a broken byte from a replacement character that is really in the text:
        // the latter takes three bytes and is accepted.
        if (r.rune == platform::kRuneError && r.width == 1) return fail("pause reason is not valid UTF-8");
        // C0 and C1 controls, DEL; a line break would split the one line a refusal is.
        if (r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F))
            return fail("pause reason must not hold control characters");
        i += r.width;
    }
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    auto p = (*ledger)->pause(std::string(reason));
    if (!p) return fail(p.error());
    return PauseState{p->since, p->reason};
}

Result<bool> APIClient::resume() {
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    return (*ledger)->resume();
}

Result<std::optional<PauseState>> APIClient::pauseState() {
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    auto p = (*ledger)->readPause();
    if (!p) return fail(p.error());
    // No pause is a success holding an empty optional, which keeps it apart from a ledger that
    // could not be read.
    if (!*p) return std::optional<PauseState>();
    return std::optional<PauseState>(PauseState{(*p)->since, (*p)->reason});
}

Result<std::vector<PolicySetting>> APIClient::policy() {
    auto ledger = this->ledger();
    if (!ledger) return platform::failWrap("cannot read the fleet policy", ledger.error());
    auto p = (*ledger)->readPolicy();
    if (!p) return platform::failWrap("cannot read the fleet policy", p.error());
    std::vector<PolicySetting> out;
    for (const auto& [key, e] : *p) out.push_back({key, e.value, e.setBy, e.host, e.setAt});
    return out;
}

Result<PolicySetting> APIClient::setPolicy(std::string_view key, std::string_view value) {
    // What gets stored is the text checkPolicyValue returns, not the caller's. An unknown key or a
    // bad value ends here, before the ledger is opened.
    auto checked = checkPolicyValue(key, value);
    if (!checked) return fail(checked.error());
    auto ledger = this->ledger();
    if (!ledger) return platform::failWrap("cannot change the fleet policy", ledger.error());
    // The time is left empty in the request; the answer below is built from the change the ledger
    // returns, its time included.
    auto made = (*ledger)->changePolicy(
        state::PolicyChange{.time = {}, .key = std::string(key), .value = *checked, .by = localPolicyAuthor(env()), .host = platform::hostName()});
    if (!made) return platform::failWrap("cannot change the fleet policy", made.error());
    // An empty result is an error when setting, whereas unsetPolicy reads it as a key that was not
    // set.
    if (!*made) return fail("cannot change the fleet policy: the ledger stored nothing");
    return PolicySetting{(*made)->key, *(*made)->value, (*made)->by, (*made)->host, (*made)->time};
}

Result<bool> APIClient::unsetPolicy(std::string_view key) {
    // checkPolicyValue is called only for its error text, so both commands word an unknown key
    // alike. Taking error() without a test relies on it refusing each key that findPolicyKey does
    // not know.
    if (findPolicyKey(key) == nullptr) return fail(checkPolicyValue(key, "").error());
    auto ledger = this->ledger();
    if (!ledger) return platform::failWrap("cannot change the fleet policy", ledger.error());
    // A change without a value is what marks an unset; an empty string would be a value.
    auto made = (*ledger)->changePolicy(
        state::PolicyChange{.time = {}, .key = std::string(key), .value = std::nullopt, .by = localPolicyAuthor(env()), .host = platform::hostName()});
    if (!made) return platform::failWrap("cannot change the fleet policy", made.error());
    return made->has_value();
}

Result<std::vector<PolicyChangeEntry>> APIClient::policyHistory() {
    auto ledger = this->ledger();
    if (!ledger) return platform::failWrap("cannot read the policy history", ledger.error());
    auto changes = (*ledger)->readPolicyChanges();
    if (!changes) return platform::failWrap("cannot read the policy history", changes.error());
    std::vector<PolicyChangeEntry> out;
    out.reserve(changes->size());
    for (auto& c : *changes)
        out.push_back({std::move(c.time), std::move(c.key), std::move(c.value), std::move(c.by), std::move(c.host)});
    return out;
}

CallOptions APIClient::configuredCallOptions() const {
    // `visible` and `caller` start out empty for the code that makes the call to fill in. The
    // identity is the copy read at construction, so later calls do not look it up again.
    return CallOptions{.auth = std::string(authName(cfg_.AuthMode)),
                       .autoPay = cfg_.Qel402AutoPay,
                       .dryRun = false,
                       .visible = {},
                       .caller = {},
                       .identity = localIdentity_,
                       .confirmAboveSats = cfg_.MCPConfirmAboveSats,
                       .mcp = true};
}

Result<std::string> APIClient::callTool(const CallRequest& req, std::stop_token stop,
                                        const StageObserver& onStage, CallReceipt* receipt) {
    // The ledger and the catalog are handed over as callbacks, so each is opened or fetched only
    // if the call asks for it. They capture `this`, and the context also refers to members, so the
    // client must outlive the call.
    return client::callTool(PaidCallContext{cfg_, env_, service_, [this] { return ledger(); },
                                            [this](std::stop_token st) { return keptCatalog(std::move(st)); },
                                            policies_.get()},
                            req, std::move(stop), onStage, receipt);
}

Result<std::string> APIClient::signingKey() {
    auto ledger = this->ledger();
    if (!ledger) return fail(ledger.error());
    return (*ledger)->signingKey();
}

void APIClient::completeReceipt(CallReceipt& receipt) {
    // Figures the call already read are kept, not replaced by later ones. The failures below
    // return quietly, because the receipt is extra information and must not turn a finished call
    // into an error.
    if (receipt.ledgerRead) return;
    auto ledger = this->ledger();
    if (!ledger) return;
    // The budget left is the effective one; a policy that cannot be read leaves the figures out.
    auto fleet = readFleetPolicy(**ledger);
    if (!fleet) return;
    // With no fleet policy set, the local configuration already is the effective one and is used
    // as it stands.
    readReceiptFigures(**ledger, fleet->empty() ? cfg_ : effectiveConfig(cfg_, *fleet), receipt);
}

}  // namespace client
