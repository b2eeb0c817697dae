/*
 * Simulates a small set of paid endpoints and publishes their descriptions. One table of tools
 * feeds both the catalog and the OpenAPI document, while runTool() picks a handler by comparing
 * the path with its own list of strings. A handler reads the body or the query parameters of the
 * call and returns a status with JSON text, using status 400 for input it refuses. The prices are
 * only published here; no handler charges them. The code keeps no mutable state between calls.
 */
#include "catalog.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace sandbox {

using nlohmann::json;

// Compact output. The replace handler turns invalid UTF-8 into U+FFFD, where the default one would
// throw; text echoed from a caller may hold such bytes.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// The path ties a row to the string comparisons in operationFor() and runTool(). A row added here
// alone is published with an empty parameter list and answered by genericEcho().
struct BuiltinTool {
    const char* path;
    const char* method;
    const char* description;
    int64_t costSats;
};

// Prices are small on purpose: tests and demos spend them by the hundred.
const BuiltinTool kTools[] = {
    {"/api/echo", "POST", "Echo the JSON request body back unchanged.", 1},
    {"/api/time", "GET", "Current UTC time.", 1},
    {"/api/sum", "POST", "Add two numbers a and b.", 2},
    {"/api/dns-lookup", "GET", "Resolve a host name to addresses (simulated, deterministic).", 3},
    {"/api/word-count", "POST", "Count the words, lines and bytes of a text.", 10},
    {"/api/ping", "GET", "Liveness check.", 0},
    {"/api/slow", "GET", "Answer after delay_ms milliseconds (at most 60000).", 1},
};

// Both the limit in slow() and the maximum in its published schema. The tool's description and the
// 400 message spell the number out, so they have to change with it.
constexpr int64_t kMaxSlowMs = 60000;

json errorBody(const std::string& message) { return json{{"error", message}}; }

ToolAnswer answer(int status, const json& j) { return {status, dump(j)}; }

bool isNumber(const json& j) { return j.is_number(); }

// Parses only to validate, then returns the original bytes, so spacing, key order and the spelling
// of numbers survive. The false argument makes a parse failure a discarded value instead of an
// exception; an empty body fails too.
ToolAnswer echo(const ToolCall& call) {
    json parsed = json::parse(call.body, nullptr, false);
    if (parsed.is_discarded()) return answer(400, errorBody("body must be JSON"));
    return {200, call.body};
}

ToolAnswer timeNow(const ToolCall&) {
    auto now = std::chrono::system_clock::now();
    std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    // gmtime_r fills a local struct, whereas gmtime would share one buffer between threads. Both
    // fields of the answer come from the same secs, so they agree.
    gmtime_r(&secs, &utc);
    char iso[32];
    std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return answer(200, json{{"utc", iso}, {"unix", static_cast<int64_t>(secs)}});
}

ToolAnswer sum(const ToolCall& call) {
    json in = json::parse(call.body, nullptr, false);
    // The order matters: contains() must come before the [] lookups, which on a non-const object
    // would insert a null for a missing key.
    if (in.is_discarded() || !in.is_object() || !in.contains("a") || !in.contains("b") ||
        !isNumber(in["a"]) || !isNumber(in["b"]))
        return answer(400, errorBody("body must be an object with numbers a and b"));
    if (in["a"].is_number_integer() && in["b"].is_number_integer()) {
        int64_t a = in["a"].get<int64_t>(), b = in["b"].get<int64_t>(), s = 0;
        // If the 64-bit addition overflows, control falls through to the sum in doubles:
        // 9223372036854775807 plus 1 gives about 9.22e18 rather than a wrapped negative number.
        if (!__builtin_add_overflow(a, b, &s)) return answer(200, json{{"sum", s}});
    }
    double s = in["a"].get<double>() + in["b"].get<double>();
    // Two finite operands can still add up to infinity, as 1e308 plus 1e308 does, and JSON has no
    // way to write that.
    if (!std::isfinite(s)) return answer(400, errorBody("sum is out of range"));
    return answer(200, json{{"sum", s}});
}

// Depends only on the bytes of the name, so the result is the same in each run and on each
// platform, which std::hash does not promise. The unsigned arithmetic wraps modulo 2^32.
uint32_t fnv1a(const std::string& s) {
    uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

ToolAnswer dnsLookup(const ToolCall& call) {
    std::string name = call.params.value("name", "");
    std::string type = call.params.value("type", "A");
    if (name.empty()) return answer(400, errorBody("query parameter name is required"));
    if (type != "A" && type != "AAAA") return answer(400, errorBody("type must be A or AAAA"));
    json addresses = json::array();
    if (name == "localhost") {
        addresses.push_back(type == "A" ? "127.0.0.1" : "::1");
    } else {
        // Documentation ranges only: the answer is stable and never a real host.
        uint32_t h = fnv1a(name);
        char buf[64];
        // h % 254 lies in 0 to 253, so the last octet is 1 to 254 and misses .0 and .255: h = 300
        // gives 192.0.2.47. In the same way the AAAA form ends in 1 to fffe.
        if (type == "A") std::snprintf(buf, sizeof buf, "192.0.2.%u", 1 + h % 254);
        else std::snprintf(buf, sizeof buf, "2001:db8::%x", 1 + h % 0xfffe);
        addresses.push_back(buf);
    }
    return answer(200, json{{"name", name}, {"type", type}, {"addresses", addresses}, {"simulated", true}});
}

// A word is counted where a non-space byte follows a space or the start, so runs of spaces add
// nothing. A non-empty text has one line more than it has newlines: "a b" followed by a newline
// gives 2 words, 2 lines and 4 bytes. Bytes are those of the decoded string, so an escaped newline
// counts as one.
ToolAnswer wordCount(const ToolCall& call) {
    json in = json::parse(call.body, nullptr, false);
    if (in.is_discarded() || !in.is_object() || !in.contains("text") || !in["text"].is_string())
        return answer(400, errorBody("body must be an object with a string text"));
    const std::string text = in["text"].get<std::string>();
    int64_t words = 0, lines = text.empty() ? 0 : 1;
    bool inWord = false;
    for (char c : text) {
        bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
        if (c == '\n') ++lines;
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    return answer(200, json{{"words", words}, {"lines", lines}, {"bytes", static_cast<int64_t>(text.size())}});
}

ToolAnswer ping(const ToolCall&) { return answer(200, json{{"pong", true}}); }

ToolAnswer slow(const ToolCall& call) {
    const std::string text = call.params.value("delay_ms", "0");
    char* end = nullptr;
    const long long ms = std::strtoll(text.c_str(), &end, 10);
    // An empty value needs its own test, because strtoll leaves end on the terminator there as
    // well. Trailing text such as 12x fails on *end, and a number too large for long long is
    // clamped to its limit and refused by the range test. A missing parameter counts as 0.
    if (text.empty() || *end != '\0' || ms < 0 || ms > kMaxSlowMs)
        return answer(400, errorBody("delay_ms must be a whole number from 0 to 60000"));
    // Blocks the calling thread for the whole delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return answer(200, json{{"slept_ms", ms}});
}

// The body comes back as null when empty, as a JSON value when it parses, and otherwise as a
// string holding the raw text: hi becomes "hi".
ToolAnswer genericEcho(const ToolCall& call) {
    json body = nullptr;
    if (!call.body.empty()) {
        body = json::parse(call.body, nullptr, false);
        if (body.is_discarded()) body = call.body;
    }
    return answer(200, json{{"method", call.method}, {"path", call.path}, {"query", call.query}, {"body", body}});
}

json queryParam(const char* name, bool required, const char* description, json schema) {
    return json{{"name", name}, {"in", "query"}, {"required", required}, {"description", description},
                {"schema", std::move(schema)}};
}

json jsonBody(json schema) {
    return json{{"required", true}, {"content", {{"application/json", {{"schema", std::move(schema)}}}}}};
}

// The component must be a key of the schemas in builtinOpenAPI(), or the published reference
// points to nothing.
json ref(const char* component) { return json{{"$ref", std::string("#/components/schemas/") + component}}; }

json operationFor(const BuiltinTool& t) {
    json op = {{"summary", t.description},
               {"responses", {{"200", {{"description", "Success; costs " + std::to_string(t.costSats) + " sats."}}},
                              {"401", {{"description", "Missing or invalid bearer token."}}},
                              {"402", {{"description", "Insufficient balance."}}}}}};
    // Copied into a std::string so that == below compares characters, not pointers.
    const std::string path = t.path;
    if (path == "/api/echo") {
        op["requestBody"] = jsonBody(json{{"type", "object"},
                                          {"description", "Any JSON object; it comes back unchanged."},
                                          {"additionalProperties", true}});
    } else if (path == "/api/sum") {
        op["requestBody"] = jsonBody(ref("SumRequest"));
    } else if (path == "/api/word-count") {
        op["requestBody"] = jsonBody(ref("TextRequest"));
    } else if (path == "/api/slow") {
        op["parameters"] = json::array({queryParam("delay_ms", false, "Milliseconds to wait.",
                                                   {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxSlowMs}})});
    } else if (path == "/api/dns-lookup") {
        op["parameters"] = json::array({queryParam("name", true, "Host name to resolve.", {{"type", "string"}}),
                                        queryParam("type", false, "Record type.", ref("RecordType"))});
    } else {
        // Tools without input, such as /api/time and /api/ping, get an explicit empty list.
        op["parameters"] = json::array();
    }
    return op;
}

}  // namespace

// Endpoints keep the order of the table because they form an array.
std::string builtinCatalog() {
    json endpoints = json::array();
    for (const BuiltinTool& t : kTools)
        endpoints.push_back(
            {{"path", t.path}, {"method", t.method}, {"description", t.description}, {"cost_sats", t.costSats}});
    json catalog = {
        {"endpoints", endpoints},
        {"auth", {{"modes", {"bearer", "qel402"}}, {"bearer", {{"header", "Authorization"}, {"scheme", "Bearer"}}}}},
        {"session", {{"create", "POST /v1/sessions"}, {"balance", "GET /v1/balance"}, {"min_amount_sats", 1}}},
    };
    return catalog.dump(2);
}

std::string builtinOpenAPI() {
    json paths = json::object();
    for (const BuiltinTool& t : kTools) {
        std::string method = t.method;
        // tolower is undefined for negative values, hence the cast. OpenAPI wants the method keys
        // in lower case: POST becomes post.
        for (char& c : method) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The first lookup creates the entry for the path, so two rows with one path and different
        // methods would share it.
        paths[t.path][method] = operationFor(t);
    }
    // nlohmann::json reads a braced list as an object only if each element is a pair that starts
    // with a string; otherwise it is an array, as with the list of A and AAAA.
    json schemas = {
        {"SumRequest",
         {{"type", "object"},
          {"required", {"a", "b"}},
          {"properties", {{"a", ref("Operand")}, {"b", ref("Operand")}}},
          {"additionalProperties", false}}},
        {"Operand", {{"type", "number"}, {"description", "A finite number."}}},
        {"TextRequest",
         {{"type", "object"},
          {"required", {"text"}},
          {"properties", {{"text", {{"type", "string"}, {"description", "The text to count."}}}}}}},
        {"RecordType", {{"type", "string"}, {"enum", {"A", "AAAA"}}, {"default", "A"}}},
    };
    json doc = {{"openapi", "3.0.3"},
                {"info", {{"title", "Kavrel sandbox"}, {"version", "1.0.0"}}},
                {"paths", paths},
                {"components", {{"schemas", schemas}}}};
    return doc.dump(2);
}

// Matches the exact path and ignores the method. Any other path gets a 200 from genericEcho(), so
// an unknown tool is no error here.
ToolAnswer runTool(const ToolCall& call) {
    if (call.path == "/api/echo") return echo(call);
    if (call.path == "/api/time") return timeNow(call);
    if (call.path == "/api/sum") return sum(call);
    if (call.path == "/api/dns-lookup") return dnsLookup(call);
    if (call.path == "/api/word-count") return wordCount(call);
    if (call.path == "/api/ping") return ping(call);
    if (call.path == "/api/slow") return slow(call);
    return genericEcho(call);
}

}  // namespace sandbox
