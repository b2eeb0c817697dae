// session.h
// The MCP server's core, apart from any transport, for one session (standard
// input and output) or for the many clients and sessions of one HTTP server. A
// transport decodes the client's messages and hands them to receive() one by
// one, in the order they arrived; the session hands every message it sends to a
// Sink, whole. A transport that serves one session gives the Sink at
// construction; one that serves many (HTTP) hands each message over with its
// Route: who sent it (the owner: client and session), the terms its session
// agreed, the sink of what answers it and a stop for when its carrier is gone.
// Requests, cancellations and the client's responses count only within their
// owner; one pool of workers serves every owner in turns.
//
// What runs where:
//   ping, initialize, notifications, cancellations and the client's responses to
//     the server's own requests: inside receive(), at once (reachesService in
//     methods.h draws the line);
//   tools/list: on a lane of its own (SessionOptions::listWorkers threads), in
//     arrival order, never behind a tool call (one without an id is a
//     notification and does nothing, as handleMCP says);
//   tools/call: on a pool of `concurrency` threads. Calls beyond those running
//     wait in a queue of at most `queueLimit`, in arrival order for each owner and
//     in turns between owners, so that a client with many calls waiting holds up
//     another's by at most one call each; a call past the bound is answered at
//     once with serverBusyResponse (rpc.h), and nothing of it is started.
// Every answer goes out as its request finishes, so answers may come in another
// order than the requests. The budget holds for calls in parallel as for
// processes in parallel: each call reserves its cost before it sends anything.
//
// Cancellation: notifications/cancelled names a request of the same owner by
// params.requestId; a route's stop names its own request. A request still
// waiting is taken out of the queue and never starts (nothing reserved, nothing
// sent); a running one has its stop requested (what that saves is
// client::callTool's). Either way it gets no answer: its sink is sent an empty
// closing message. An id that is neither waiting nor running is ignored.
//
// Each request is served under the terms its session had when it arrived (the
// protocol version, whether the host can be asked, the caller's name for the
// journal): an initialize read after it does not change what its answer shows.
//
// Approval: when the host can be asked (it declared form elicitation at
// initialize, 2025-06-18 on, and the request's sink reaches it), a paid call above
// KAVREL_MCP_CONFIRM_ABOVE_SATS asks the person with elicitation/create, on the
// request's sink, before anything is reserved: a form with one boolean field
// "approve". Accepted with it true, the call goes on; accepted with it false,
// declined, cancelled, no answer within KAVREL_TIMEOUT_SECONDS, or the call
// cancelled meanwhile: a tool error, nothing reserved or sent. Without the
// capability the call is refused (spend_steps.h).
//
// Progress: a tools/call whose params._meta.progressToken is a string or a number
// is sent notifications/progress {"progressToken","progress","total":3} with
// progress 1, 2, 3 as its paid call is reserved, sent and answered, each before
// the answer and none after a cancellation.
//
// Out of memory: a request that runs out of memory is answered all the same once
// what it held is freed: a tool call with an error tool result, any other method
// with -32603 "out of memory while running <method>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "client/api_client.h"
#include "mcp/client_requests.h"
#include "mcp/methods.h"
#include "mcp/rpc.h"
#include "mcp/tools.h"
#include "mcp/versions.h"

namespace mcp {

// One message the session sends.
struct Outgoing {
    // One JSON-RPC message: compact, on one line ending in "\n" (with `shared`
    // and `tail` when `shared` is set). Empty only for the end of a cancelled
    // request (see `closes`).
    std::string line;
    // The raw id of the client's request this message answers or belongs to (its
    // progress, a request the server makes while serving it), as the client
    // wrote it; empty when none. Compare ids by idKey (rpc.h).
    std::string requestID;
    // Nothing more is sent for requestID: set on its answer, and, with an empty
    // line, when a cancelled request ends without one. A transport that keeps a
    // stream open per request can close it then.
    bool closes = false;
    // A large answer (a kept tool list) in parts: the message is `line`, then
    // *shared, then `tail`; written in turn, the shared text is never copied.
    std::shared_ptr<const std::string> shared = {};
    std::string tail = {};
    // The whole message as one string (copies the parts).
    std::string text() const { return shared ? line + *shared + tail : line; }
};

// What came of one request, told to its sink just before its answer (or its
// end without one), for a transport's log and metrics.
struct RequestOutcome {
    std::optional<int64_t> rpcError = {};  // the code of the JSON-RPC error answered
    std::optional<CallReport> call = {};   // a tools/call that ran
};

// Where the session's messages go.
class Sink {
public:
    virtual ~Sink() = default;
    // Called once for a request that has a sink of its own (Route) and ran or
    // was refused, before the message that ends it; never for notifications.
    virtual void outcome(const RequestOutcome&) {}
    // Called from several threads at once: each message must go out whole,
    // never interleaved with another. An error means the output is lost; when
    // it concerned an answer the session takes no more work (receive fails).
    virtual platform::Result<void> send(const Outgoing& message) = 0;
};

// Sets up the process's heap for a server of tool lists of megabytes and many
// threads that mostly wait (once, before the first Session starts).
void useOneHeap();

struct SessionOptions {
    size_t concurrency = 4;   // tool calls running at once, at least 1
    size_t queueLimit = 256;  // tool calls waiting beyond those (tools/list likewise)
    size_t listWorkers = 1;   // tool lists answered at once, at least 1
    // When set, each worker thread makes its client with it (its own connections
    // and ledger handle, as a separate process would have); otherwise the workers
    // share the session's.
    std::function<std::unique_ptr<client::APIClient>()> clientPerWorker = {};
    // SessionOptions from KAVREL_MCP_CONCURRENCY (loadConfig checked it).
    static SessionOptions from(const client::Config& cfg);
};

// What a request's session had agreed when the request arrived.
struct RequestTerms {
    ProtocolVersion version = ProtocolVersion::v2024_11_05;
    bool canAsk = false;  // the host can be asked to fill in a form, on the request's sink
    std::string caller = {};  // the name the journal books a call under; empty: none
    // The caller is the client the transport authenticated, whatever a request
    // names itself (SessionState::authenticated).
    bool authenticated = false;
    // Who the request's paid call is made for (client/identity.h), as the
    // transport authenticated it; none: the local user (configuredCallOptions).
    std::optional<client::Identity> identity = {};
};

// Where a message came from and where what answers it goes, for a transport
// that serves many clients and sessions.
struct Route {
    // The identity and session (ownerOf); requests, cancellations and
    // responses to the server's own requests are matched only within one owner.
    std::string owner;
    RequestTerms terms;
    std::shared_ptr<Sink> sink = {};  // null: whatever would go back is dropped
    // The request's stop: the transport requests it when what would carry the
    // answer is gone; a request stopped before it starts never starts, one
    // stopped while it runs gets no answer (as for a cancellation).
    std::stop_source stop = {};
};

// The owner of a request of `identity` in `session` (empty: none): two
// requests have the same owner exactly when both their identities and their
// sessions are the same.
std::string ownerOf(const client::Identity& identity, std::string_view session);

class Session {
public:
    // One session: every message is the session's, every message sent goes to
    // `sink`, and initialize sets the terms of the requests after it.
    Session(client::APIClient& api, Sink& sink, SessionOptions options = {});
    // A core for many sessions: messages come only through receive(message, route).
    // Either throws std::system_error when a thread cannot start, having ended
    // those it started.
    Session(client::APIClient& api, SessionOptions options);
    // Finishes (see finish) when that has not been done.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes one decoded message of the session. Never waits for a tool call, a
    // list or the service; messages for it may be sent before it returns (a
    // ping's answer always is), from this thread or another. Fails, taking
    // nothing, once the output has failed on an answer (the error of that
    // write): the transport should stop reading then. Not after finish().
    platform::Result<void> receive(rpcRequest message);
    // Takes one decoded message that came by `route`, as receive() does; may be
    // called from several threads at once. Fails, taking nothing, after finish().
    platform::Result<void> receive(rpcRequest message, Route route);
    // Decodes one line (trimmed, not blank) and takes its message; a line that
    // does not decode is answered with -32700 "parse error" without an id.
    platform::Result<void> receiveLine(std::string_view line);

    // The end of the input. Every request already taken is still handled and
    // answered, waiting tool calls included; then the threads end. Requests to
    // the client still waiting fail at once (no response can come any more).
    // Returns the output's first error on an answer, if any. Idempotent.
    platform::Result<void> finish();

    // Sends a request to the session's client and waits for its response, for
    // server code that needs the client's answer (elicitation/create,
    // sampling/createMessage). `params` is compact JSON text; `relatedTo` the raw
    // id of the client request being served (empty: none), so that a transport
    // can route it with that request. Returns the response's "result" as raw JSON
    // text. Errors: "<method> failed: <message>" for an error response (carrying
    // ClientError); "<method>: no response within <N> ms"; "<method>: cancelled"
    // when `stop` is requested; "<method>: the input has ended" once finish() has
    // begun (these three carry NoResponse; see client_requests.h). After a
    // time-out or a stop the client is sent notifications/cancelled for the
    // request.
    platform::Result<std::string> requestClient(std::string_view method, std::string_view params,
                                                std::string_view relatedTo, std::chrono::milliseconds timeout,
                                                std::stop_token stop = {});

private:
    struct Job;
    // Requests waiting for a worker: in arrival order for each owner, the owners
    // taking turns.
    struct Lane {
        std::map<std::string, std::deque<std::shared_ptr<Job>>> waiting;  // by owner
        std::deque<std::string> turns;  // the owners with requests waiting, the next first
        size_t size = 0;
        std::condition_variable ready;
        std::vector<std::jthread> workers;

        void push(std::shared_ptr<Job> job);
        std::shared_ptr<Job> pop();  // not when empty
        void erase(const std::shared_ptr<Job>& job);
    };
    using InFlightKey = std::pair<std::string, std::string>;  // owner, idKey

    void start();
    // receive() of either kind: `route` null for the one session's own.
    platform::Result<void> take(rpcRequest&& message, Route* route);
    void dispatch(rpcRequest&& message, Route&& route);
    void enqueue(Lane& lane, rpcRequest&& req, Route&& route, std::string progressToken);
    void work(Lane& lane);
    void run(client::APIClient& api, Job& job);
    void cancel(const InFlightKey& key);
    void forget(const Job& job) REQUIRES(mu_);  // takes it out of inFlight_
    void emit(Sink* sink, const Outgoing& message);
    void answerNow(const rpcRequest& req, Route& route);
    // The session's own route (one-session cores), its terms as of now.
    Route ownRoute();
    // A person's yes through the host's elicitation/create, for the call `job`.
    platform::Result<client::Approval> askApproval(const client::ApprovalQuestion& question, Job& job);
    // Sends a message of the server's own requests, with the request it serves.
    ClientRequests::Send toClient(Sink* sink, std::string relatedTo);
    platform::Result<void> status();  // the output's first error on an answer

    client::APIClient& api_;
    Sink* const sink_;  // the one session's; null in a core for many
    const SessionOptions options_;
    ToolListCache toolLists_;  // the derived tool list, kept while the documents are unchanged
    SessionState state_;       // what initialize agreed (one-session cores)

    platform::Mutex mu_;
    Lane calls_;
    Lane lists_;
    // Requests waiting or running, by owner and idKey; only those an answer is due for.
    std::multimap<InFlightKey, std::shared_ptr<Job>> inFlight_ GUARDED_BY(mu_);
    std::optional<platform::Error> outputError_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;

    ClientRequests requests_;  // the server's requests to the clients
};

}  // namespace mcp
