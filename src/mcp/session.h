// session.h
// The MCP server's core, apart from any transport. A transport decodes the
// client's messages and hands them to receive() one by one, in the order they
// arrived; the session hands every message it sends to a Sink, whole. Standard
// input and output (stdio.h) is one transport; another (HTTP) drives a Session
// the same way.
//
// What runs where:
//   ping, initialize, notifications, cancellations and the client's responses to
//     the server's own requests: inside receive(), at once;
//   tools/list: on a thread of its own, in arrival order, never behind a tool call
//     (one without an id is a notification and does nothing, as handleMCP says);
//   tools/call: on a pool of `concurrency` threads. Calls beyond those running
//     wait in arrival order in a queue of at most `queueLimit`; a call past it is
//     answered at once with serverBusyResponse (rpc.h), as over HTTP, and
//     nothing of it is started.
// Every answer goes out as its request finishes, so answers may come in another
// order than the requests. The budget holds for calls in parallel as for
// processes in parallel: each call reserves its cost before it sends anything.
//
// Cancellation: notifications/cancelled names a request by params.requestId. A
// request still waiting is taken out of the queue and never starts (nothing
// reserved, nothing sent); a running one has its stop requested (what that saves
// is client::callTool's). Either way it gets no answer. An id that is neither
// waiting nor running is ignored.
//
// Approval: when the host declared form elicitation at initialize (2025-06-18
// on), a paid call above KAVREL_MCP_CONFIRM_ABOVE_SATS asks the person with
// elicitation/create, related to the call, before anything is reserved: a form
// with one boolean field "approve". Accepted with it true, the call goes on;
// accepted with it false, declined, cancelled, no answer within
// KAVREL_TIMEOUT_SECONDS, or the call cancelled meanwhile: a tool error, nothing
// reserved or sent. Without the capability the call is refused (spend_steps.h).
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
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "client/api_client.h"
#include "mcp/client_requests.h"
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

// Where the session's messages go.
class Sink {
public:
    virtual ~Sink() = default;
    // Called from several threads at once: each message must go out whole,
    // never interleaved with another. An error means the output is lost; when
    // it concerned an answer the session takes no more work (receive fails).
    virtual platform::Result<void> send(const Outgoing& message) = 0;
};

struct SessionOptions {
    size_t concurrency = 4;   // tool calls running at once, at least 1
    size_t queueLimit = 256;  // tool calls waiting beyond those (tools/list likewise)
    // SessionOptions from KAVREL_MCP_CONCURRENCY.
    static SessionOptions from(const client::Config& cfg);
};

class Session {
public:
    Session(client::APIClient& api, Sink& sink, SessionOptions options = {});
    // Finishes (see finish) when that has not been done.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Takes one decoded message. Never waits for a tool call, a list or the
    // service; messages for it may be sent before it returns (a ping's answer
    // always is), from this thread or another. Fails, taking nothing, once the
    // output has failed on an answer (the error of that write): the transport
    // should stop reading then. Not after finish().
    platform::Result<void> receive(rpcRequest message);
    // Decodes one line (trimmed, not blank) and takes its message; a line that
    // does not decode is answered with -32700 "parse error" without an id.
    platform::Result<void> receiveLine(std::string_view line);

    // The end of the input. Every request already taken is still handled and
    // answered, waiting tool calls included; then the threads end. Requests to
    // the client still waiting fail at once (no response can come any more).
    // Returns the output's first error on an answer, if any. Idempotent.
    platform::Result<void> finish();

    // Sends a request to the client and waits for its response, for server code
    // that needs the client's answer (elicitation/create, sampling/createMessage).
    // `params` is compact JSON text; `relatedTo` the raw id of the client request
    // being served (empty: none), so that a transport can route it with that
    // request. Returns the response's "result" as raw JSON text. Errors: "<method>
    // failed: <message>" for an error response (carrying ClientError); "<method>:
    // no response within <N> ms"; "<method>: cancelled" when `stop` is requested;
    // "<method>: the input has ended" once finish() has begun (these three carry
    // NoResponse; see client_requests.h). After a time-out or a stop the client
    // is sent notifications/cancelled for the request.
    platform::Result<std::string> requestClient(std::string_view method, std::string_view params,
                                                std::string_view relatedTo, std::chrono::milliseconds timeout,
                                                std::stop_token stop = {});

private:
    struct Job;
    struct Lane {
        std::deque<std::shared_ptr<Job>> waiting;
        std::condition_variable ready;
        std::vector<std::jthread> workers;
    };

    void dispatch(rpcRequest&& message);
    void enqueue(Lane& lane, rpcRequest&& req, std::string progressToken);
    void work(Lane& lane);
    void run(Job& job);
    void cancel(const std::string& key);
    void deliver(const rpcRequest& response);
    void emit(const Outgoing& message);
    void answerNow(const rpcRequest& req);
    // A person's yes through the host's elicitation/create, for the call `job`.
    platform::Result<client::Approval> askApproval(const client::ApprovalQuestion& question, Job& job);
    // Sends a message of the server's own requests, with the request it serves.
    ClientRequests::Send toClient(std::string relatedTo);
    platform::Result<void> status();  // the output's first error on an answer

    client::APIClient& api_;
    Sink& sink_;
    const SessionOptions options_;
    ToolListCache toolLists_;  // the derived tool list, kept while the documents are unchanged
    SessionState state_;       // the protocol version initialize agreed

    platform::Mutex mu_;
    Lane calls_;
    Lane lists_;
    // Requests waiting or running, by idKey; only those an answer is due for.
    std::multimap<std::string, std::shared_ptr<Job>> inFlight_ GUARDED_BY(mu_);
    std::optional<platform::Error> outputError_ GUARDED_BY(mu_);
    bool closing_ GUARDED_BY(mu_) = false;

    ClientRequests requests_;  // the server's requests to the client
};

}  // namespace mcp
