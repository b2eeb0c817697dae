// api_client.h
// The one door to the Kavrel service and the local ledger for a run. The command
// line and the MCP server turn their input into one of these operations and its
// result into their output; they never reach past it into the ledger or HTTP.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/call_tool.h"
#include "client/catalog.h"
#include "client/config.h"
#include "client/document_cache.h"
#include "client/kept_catalog.h"
#include "client/policy.h"
#include "client/service.h"
#include "client/transport.h"
#include "client/usage_report.h"
#include "json/json.h"
#include "base/env.h"
#include "base/mutex.h"
#include "base/error.h"

namespace state {
class Ledger;
class GroupCommit;
struct Settings;
}

namespace client {

using platform::Result;

// The switch that stops every paid call of the ledger's users.
struct PauseState {
    std::string since;   // RFC 3339 UTC: 2026-12-16T17:12:26Z
    std::string reason;  // may be empty
    // "paid calls are paused since <since>[: <reason>]", the refusal's words.
    std::string message() const;
    void writeJSON(json::Writer& w) const;  // {"since","reason"}
};

// Today's spending counters, as the ledger holds them, and the pause switch.
struct Usage {
    std::string DateUTC;
    int64_t APISats = 0;
    int64_t Calls = 0;
    int64_t TopupSats = 0;
    std::map<std::string, int64_t> ToolSats = {};  // today's API sats by tool (short name)
    std::optional<PauseState> Paused = {};
    // The four keys of usage.json in this order: date_utc, api_sats,
    // successful_calls, qel402_topup_sats.
    void writeJSON(json::Writer& w) const;
    // Those four, then "tool_sats" (an object by tool) and, while paused,
    // "paused" ({"since","reason"}).
    void writeDetailJSON(json::Writer& w) const;
};

// What session creation does with the new bearer token.
enum class TokenHandling {
    Store,  // store it in the token file; the response no longer carries it
    Show,   // leave it in the response; nothing is stored
};

// Every operation may run from several threads at once: each exchange takes a
// transport of its own (Service), and the ledger's operations are serialised
// within the process (state::lockedLedger) and atomic across processes.
class APIClient {
public:
    // The program's client: libcurl transports with the configuration's time-out
    // and the environment's proxies; or one transport shared by every exchange
    // (tests, fuzzing).
    APIClient(Config cfg, platform::Env env, std::unique_ptr<Transport> transport = nullptr);
    // A client whose exchanges run at once, each on a transport from `make`.
    APIClient(Config cfg, platform::Env env, TransportFactory make);
    ~APIClient();
    APIClient(const APIClient&) = delete;
    APIClient& operator=(const APIClient&) = delete;

    const Config& cfg() const { return cfg_; }
    const platform::Env& env() const { return env_; }

    // A request without credentials (see Service::request).
    Result<std::string> publicRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body);
    // GET /v1/catalog, decoded; fetched anew on every call (the catalog command).
    Result<Catalog> catalog();
    // A public document (/v1/catalog, /openapi.json) as the service allows it
    // to be used now: the copy the client keeps while it is fresh, else asked
    // for, conditionally while a copy with a validator is held
    // (document_cache.h); the bytes are shared, never copied. Copies are kept
    // for this client's BaseURL and credential (the bearer token, or the
    // payment helper) only. Thread-safe as far as the cache goes.
    Result<std::shared_ptr<const std::string>> publicDocument(const std::string& path, std::stop_token stop = {});
    // The catalog a paid call resolves its tool in: publicDocument of
    // /v1/catalog, decoded once per version of its bytes (kept_catalog.h).
    // Errors: the request's; "catalog response was invalid: %w".
    Result<std::shared_ptr<const KeptCatalog>> keptCatalog(std::stop_token stop = {});
    // The cache of public documents, to share with other clients of the same
    // process (each keeps apart what is of another base URL or credential);
    // shareDocuments before any other use of the client.
    std::shared_ptr<DocumentCache> documents() const { return documents_; }
    void shareDocuments(std::shared_ptr<DocumentCache> cache) { documents_ = std::move(cache); }
    // A request carrying the bearer token, whatever the auth mode: the origin is
    // checked and the token loaded first (bearer.h), their errors unchanged.
    Result<std::string> bearerRequest(std::string_view method, std::string_view path,
                                      const std::optional<std::string>& body);
    // GET /v1/balance with the bearer token.
    Result<std::string> balance();

    // POST /v1/sessions {"amount_sats":N} without credentials; returns the service's
    // response object. With TokenHandling::Store the token's directory is checked
    // before buying, the token is stored, and "token" is replaced by "token_saved"
    // (true) and "token_file". Errors: the request's; "session response was not
    // JSON: %w"; "session response did not contain a token" (missing, not a string,
    // or only white space); storeToken's.
    Result<json::Object> createSession(int64_t amountSats, TokenHandling token);

    // Today's counters and the pause switch from the ledger; never writes.
    Result<Usage> usage();
    // The journaled calls of a range of days (usage_report.h); never writes.
    // Errors: "the range ends on %s, before it starts on %s"; the ledger's.
    Result<UsageReport> usageReport(const UsageQuery& query);

    // The pause switch in the ledger: every paid call of every client that shares
    // the ledger is refused while it is on. The reason is trimmed; refused
    // before anything is touched: "pause reason must not hold control
    // characters", "pause reason is not valid UTF-8", "pause reason is longer
    // than 1000 bytes".
    Result<PauseState> pause(std::string_view reason);
    Result<bool> resume();  // whether paid calls were paused
    Result<std::optional<PauseState>> pauseState();

    // The fleet policy in the ledger (policy.h), by key; never writes. Errors:
    // "cannot read the fleet policy: <the ledger's>".
    Result<std::vector<PolicySetting>> policy();
    // Sets `key` to `value` as the local user (localPolicyAuthor) on this host, journaled in the
    // policy history; every client of the ledger applies it from its next call.
    // The value is checked first (checkPolicyValue), nothing touched when it
    // fails. Errors: the check's; "cannot change the fleet policy: <the ledger's>".
    Result<PolicySetting> setPolicy(std::string_view key, std::string_view value);
    // Unsets `key`; whether it was set. Errors: "unknown policy key %q (...)";
    // "cannot change the fleet policy: <the ledger's>".
    Result<bool> unsetPolicy(std::string_view key);
    // Every change of the policy, oldest first. Errors: "cannot read the policy
    // history: <the ledger's>".
    Result<std::vector<PolicyChangeEntry>> policyHistory();

    // The configured auth mode and auto-pay, never a dry run, the price above
    // which a person must approve and the local user's identity (localIdentity,
    // read once per client): how MCP calls a tool (it names the caller, and over
    // HTTP the identity).
    CallOptions configuredCallOptions() const;
    // One paid tool call (call_tool.h); returns the body to print. `stop` is
    // requested when the caller gives up; `onStage` hears of each stage reached;
    // with `receipt`, tells what the call left in the ledger.
    Result<std::string> callTool(const CallRequest& req, std::stop_token stop = {},
                                 const StageObserver& onStage = {}, CallReceipt* receipt = nullptr);
    // Reads today's figures into a receipt that has none (a call that ended
    // before it reached the ledger, or a free tool): never fails, a ledger that
    // cannot be read leaves them out.
    void completeReceipt(CallReceipt& receipt);
    // The ledger's signing key (state::Ledger::signingKey), the same for every
    // instance that shares the ledger. Errors: the ledger's.
    Result<std::string> signingKey();

    // Bookings and settlements of this client's calls written in batches shared
    // with every client that joins the same group (state::GroupCommit): the
    // concurrent calls of one server. The group writes through a ledger handle
    // of its own, opened from this client's settings. Call before the first
    // paid call.
    Result<std::shared_ptr<state::GroupCommit>> groupLedgerWrites();
    void joinLedgerWrites(std::shared_ptr<state::GroupCommit> group);

private:
    Result<state::Ledger*> ledger();
    // What tells this client's credential from another's for the document cache.
    std::string credential() const;
    state::Settings ledgerSettings() const;

    Config cfg_;
    platform::Env env_;
    Identity localIdentity_;
    Service service_;
    std::shared_ptr<PolicyCache> policies_;  // the fleet policy its calls last read, decoded
    std::shared_ptr<DocumentCache> documents_ = std::make_shared<DocumentCache>();
    CatalogMemo catalogs_;
    platform::Mutex ledgerMu_;
    std::unique_ptr<state::Ledger> ledger_ GUARDED_BY(ledgerMu_);  // opened on first use
    std::shared_ptr<state::GroupCommit> group_ GUARDED_BY(ledgerMu_);
    std::unique_ptr<state::Ledger> grouped_ GUARDED_BY(ledgerMu_);  // ledger_ writing through group_
};

}  // namespace client
