// service.h
// The sandbox's HTTP behaviour: a Kavrel-compatible service plus test controls.
//
// Service
//   GET  /v1/catalog      the catalog text, as loaded or built in
//   GET  /openapi.json    the OpenAPI text, as loaded or built in
//                         both with a Date and, as Caching says, an ETag (a hash
//                         of the text; a request whose If-None-Match names it, or
//                         "*", gets 304 without a body), a Last-Modified (the time
//                         the text was set, one second past the last at least; a
//                         request with If-Modified-Since at or after it and no
//                         If-None-Match gets 304) and a Cache-Control
//   POST /v1/sessions     {"amount_sats":N} (N > 0) -> {"token","balance_sats","amount_sats"};
//                         with a valid "Authorization: Bearer T" the amount tops up
//                         session T instead of creating one; 400 on a bad body
//   GET  /v1/balance      Bearer -> {"balance_sats":N}; 401 without a valid token
//   tool endpoints        looked up by path and method in the catalog; Bearer
//                         required (401), 402 {"error":"insufficient balance"} when
//                         the balance is below cost_sats, else the tool answers and
//                         a 2xx answer is charged cost_sats
//
// Test controls (all under /_sandbox/, never recorded)
//   POST /_sandbox/route        one route object or an array of them; a route
//                               overrides whatever the service would answer for
//                               requests matching it. The newest matching route wins.
//       "method"       match this method only (any when absent)
//       "path"         match this exact path (decoded, without query); required
//       "status"       answer status (200, or 302 with "redirect")
//       "headers"      {"Name": "value" or ["v1","v2"]} extra response headers
//       "body"         a string is sent as it is, any other JSON value compactly
//       "content_type" default "application/json"
//       "body_bytes"   send N bytes of a repeating "abc...z" pattern instead of body
//       "delay_ms"     wait before answering
//       "body_delay_ms" send headers and half the body, wait, then the rest
//       "drop"         close the connection without any response
//       "drop_mid_body" send headers and half the body, then close
//       "redirect"     Location header value
//       "times"        the route applies this many times, then is removed (0 or
//                      absent: every time)
//   GET  /_sandbox/requests     array of recorded requests, oldest first:
//                               {"method","path","target","query","body",
//                                "headers":{lower-case name: [values]} (values as
//                                cpp-httplib reads them: percent escapes decoded,
//                                "DF%2028" recorded as "DF 28"), "remote_port",
//                                "status": the answer's status, null when none
//                                was sent (yet)}
//   POST /_sandbox/reset        forget routes, requests, sessions and connection
//                               counts; restore the catalog and OpenAPI text
//   GET  /_sandbox/connections  {"accepted": TCP connections accepted since the
//                               start or the last reset, "served": distinct
//                               connections that carried a recorded request}
//   POST /_sandbox/sessions     {"token":T,"balance":N} creates or sets a session
//   GET  /_sandbox/sessions     {"T": balance, ...}
//   POST /_sandbox/catalog      the request body becomes the catalog text
//   POST /_sandbox/openapi      the request body becomes the OpenAPI text
//   POST /_sandbox/caching      {"cache_control": text ("" sends none), "etag":
//                               bool, "last_modified": bool}: how both documents
//                               are served from now on (members left out stay);
//                               reset restores the command line's settings
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace sandbox {

struct Route {
    std::string method;  // empty: any
    std::string path;
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::string contentType = "application/json";
    int64_t bodyBytes = -1;  // -1: use body
    int64_t delayMs = 0;
    int64_t bodyDelayMs = 0;
    bool drop = false;
    bool dropMidBody = false;
    std::string redirect;
    int64_t times = 0;  // 0: every time
};

// How the catalog and the OpenAPI document are served for HTTP caching.
struct Caching {
    std::string cacheControl;  // the Cache-Control value; empty: none
    bool etag = true;
    bool lastModified = false;
};

class Service {
public:
    Service(std::string catalogText, std::string openapiText, Caching caching = {});

    // Registers the handlers for every method and path on `server`.
    void install(httplib::Server& server);

    // Called once per accepted TCP connection.
    void connectionAccepted() { accepted_.fetch_add(1); }

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    void control(const httplib::Request& req, httplib::Response& res);
    // Records a request; the number to give noteStatus once it is answered.
    int64_t record(const httplib::Request& req);
    void noteStatus(int64_t number, int status);
    // Answers a recorded request; false when the connection was dropped instead.
    bool respond(const httplib::Request& req, httplib::Response& res);
    // A document with its validators and Cache-Control, or 304 when the
    // request's conditions name it.
    void serveDocument(const httplib::Request& req, httplib::Response& res, const std::string& text,
                       const std::string& etag, std::chrono::system_clock::time_point modified);
    // When a text set now counts as modified: now, or a second past `last`.
    static std::chrono::system_clock::time_point modifiedAfter(std::chrono::system_clock::time_point last);
    std::optional<Route> takeRoute(const std::string& method, const std::string& path);
    bool applyRoute(const Route& route, const httplib::Request& req, httplib::Response& res);
    void createSession(const httplib::Request& req, httplib::Response& res);
    void balance(const httplib::Request& req, httplib::Response& res);
    bool callTool(const httplib::Request& req, httplib::Response& res);
    // The session token of a valid "Authorization: Bearer T" header.
    std::optional<std::string> bearer(const httplib::Request& req);

    const std::string initialCatalog_;
    const std::string initialOpenAPI_;

    std::mutex mu_;
    std::string catalogText_;
    nlohmann::json catalog_;  // parsed catalog_Text_, or null when it does not parse
    std::string openapiText_;
    std::string catalogETag_, openapiETag_;
    std::chrono::system_clock::time_point catalogModified_, openapiModified_;
    const Caching initialCaching_;
    Caching caching_;
    std::vector<Route> routes_;
    nlohmann::json requests_ = nlohmann::json::array();
    int64_t nextRequest_ = 0;   // the number the next recorded request gets
    int64_t firstRequest_ = 0;  // the number of requests_[0]
    std::map<std::string, int64_t> sessions_;
    std::set<std::string> served_;  // "addr:port" of connections with recorded requests
    std::atomic<int64_t> accepted_{0};
};

// Closes the TCP connection that carries `req` without a response: the socket
// is found by its addresses and shut down, so the peer sees the end of the stream.
bool dropConnection(const httplib::Request& req);

}  // namespace sandbox
