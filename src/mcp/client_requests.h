// client_requests.h
// The server's own requests to a client (elicitation/create), and the wait for
// their responses: one table per server, whatever carries the messages. Each
// request belongs to an owner (the client, and its session where there are
// sessions); a response counts only from the owner of the request it names, so
// one client can never answer what another was asked.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "mcp/rpc.h"

namespace mcp {

// The client's error response to a request of the server; carried by the error
// ClientRequests::ask returns.
struct ClientError {
    int64_t code = 0;
    std::string message;
};

// Why a request of the server got no response; carried by the error
// ClientRequests::ask returns then.
enum class NoResponse {
    TimedOut,    // none within the time-out
    Stopped,     // the stop was requested first
    InputEnded,  // the client's input ended (close())
};

class ClientRequests {
public:
    // Writes one whole JSON-RPC message (with its final line feed) to the client.
    using Send = std::function<void(std::string message)>;

    // Sends `method` with `params` (compact JSON text) through `send` and waits
    // for the owner's response. Returns the response's "result" as raw JSON text.
    // Errors: "<method> failed: <message>" for an error response (carrying
    // ClientError); "<method>: no response within <N> ms"; "<method>: cancelled"
    // when `stop` is requested; "<method>: the input has ended" once close() has
    // begun (these three carry NoResponse). After a time-out or a stop the client
    // is sent notifications/cancelled for the request.
    platform::Result<std::string> ask(std::string_view owner, std::string_view method, std::string_view params,
                                      std::chrono::milliseconds timeout, std::stop_token stop, const Send& send);

    // A response from `owner`: true when it answered a request of that owner
    // still waiting, false when it is ignored (unknown id, another owner's
    // request, answered already).
    bool deliver(std::string_view owner, const rpcRequest& response);

    // No response can come any more: every wait ends, and later asks fail.
    void close();

private:
    struct Pending {
        std::string owner;
        bool done = false;
        std::string result;
        std::optional<ClientError> error;
    };

    platform::Mutex mu_;
    std::condition_variable_any changed_;
    std::map<std::string, Pending> pending_ GUARDED_BY(mu_);  // by idKey
    int64_t nextID_ GUARDED_BY(mu_) = 1;
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace mcp
