// kavrel-sandbox-qel402: a Qel-402 payment helper for kavrel-sandbox.
//
//   kavrel-sandbox-qel402 --state FILE [--raw] (--topup N | --no-auto-pay)
//                         (get URL | post URL --body-file FILE)
//
// It keeps a session token of the service in its state file (JSON, mode 0600,
// replaced atomically) and treats that session's balance as its credit. Before
// the request it reads the tool's price from the service's catalog; when the
// credit is short it tops the session up by exactly the missing sats (POST
// /v1/sessions), provided --topup allows that many, and fails otherwise. It then
// sends the request with the bearer token and, with --raw, prints one envelope:
//   {"protocol":"kavrel-client/v1","status":S,"paid_sats":P,"price_sats":C,
//    "credit_remaining_sats":R,"body":<the response body as JSON>}
// and exits 0, whatever the status. Without --raw it prints the body alone.
// Failures go to standard error with exit status 1; usage errors exit 2.
//
// For tests, KAVREL_FAKE_HELPER_MODE changes its behaviour:
//   fail                      print KAVREL_FAKE_HELPER_STDERR (default "qel402:
//                             simulated payment failure") on stderr, exit 1
//   garbage                   print a line that is no envelope, exit 0
//   empty                     print nothing, exit 0
//   log-line-before-envelope  print a log line on stdout before the envelope
//   sleep:SECONDS             wait that long first, then work normally
//   overpay                   report paid_sats one above the --topup limit
//   bad-protocol              report the protocol "kavrel-client/v0"
//   argv-dump                 work normally (the dump below is written anyway)
// and KAVREL_FAKE_HELPER_DUMP=FILE makes it first write, as JSON, its argv, the
// RUST_LOG it was given, its TRACEPARENT, TRACESTATE and BAGGAGE ("trace", each
// null when unset), what its standard input is, and the body file's path, mode
// and content.
//
// As a traced program would, it sends TRACEPARENT, TRACESTATE and BAGGAGE, when
// set, as the traceparent, tracestate and baggage headers of its requests.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http.h"
#include "base/url.h"

namespace {

using nlohmann::json;

constexpr const char* kProtocol = "kavrel-client/v1";
constexpr auto kRequestTimeout = std::chrono::seconds(60);

struct Args {
    std::string state;
    bool raw = false;
    std::optional<int64_t> topup;  // absent with --no-auto-pay
    std::string method;            // "GET" or "POST"
    std::string url;
    std::string bodyFile;
};

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr,
                 "kavrel-sandbox-qel402: %s\nusage: kavrel-sandbox-qel402 --state FILE [--raw] "
                 "(--topup N | --no-auto-pay) (get URL | post URL --body-file FILE)\n",
                 why.c_str());
    std::exit(2);
}

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "qel402: %s\n", why.c_str());
    std::exit(1);
}

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

Args parseArgs(int argc, char** argv) {
    Args a;
    bool noAutoPay = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string flag = argv[i];
        if (flag == "--raw") {
            a.raw = true;
        } else if (flag == "--no-auto-pay") {
            noAutoPay = true;
        } else if ((flag == "--state" || flag == "--topup") && i + 1 < argc) {
            std::string v = argv[++i];
            if (flag == "--state") {
                a.state = v;
                continue;
            }
            char* end = nullptr;
            errno = 0;
            long long n = std::strtoll(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || errno != 0 || n < 0) usage("bad --topup " + v);
            a.topup = n;
        } else {
            usage("unknown or incomplete flag " + flag);
        }
    }
    if (a.state.empty()) usage("--state is required");
    if (a.topup.has_value() == noAutoPay) usage("give exactly one of --topup N and --no-auto-pay");
    std::vector<std::string> rest(argv + i, argv + argc);
    if (rest.size() == 2 && rest[0] == "get") {
        a.method = "GET";
        a.url = rest[1];
    } else if (rest.size() == 4 && rest[0] == "post" && rest[2] == "--body-file") {
        a.method = "POST";
        a.url = rest[1];
        a.bodyFile = rest[3];
    } else {
        usage("expected get URL or post URL --body-file FILE");
    }
    return a;
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes what a test needs to check how the helper was run.
void writeDump(const std::string& path, int argc, char** argv) {
    json dump = {{"argv", std::vector<std::string>(argv, argv + argc)}};
    const char* rustLog = std::getenv("RUST_LOG");
    dump["rust_log"] = rustLog ? json(rustLog) : json(nullptr);
    dump["trace"] = json::object();
    for (const char* name : {"TRACEPARENT", "TRACESTATE", "BAGGAGE"}) {
        const char* v = std::getenv(name);
        dump["trace"][name] = v ? json(v) : json(nullptr);
    }
    char target[4096];
    ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
    dump["stdin"] = n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
    dump["body_file"] = nullptr;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--body-file") != 0) continue;
        json file = {{"path", argv[i + 1]}};
        struct stat st {};
        if (stat(argv[i + 1], &st) == 0) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
            file["mode"] = mode;
            file["content"] = readFile(argv[i + 1]).value_or("");
        } else {
            file["error"] = std::strerror(errno);
        }
        dump["body_file"] = file;
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << dump.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

// Replaces the state file: a temporary file in the same directory, mode 0600,
// flushed to disk, renamed over the old one.
void saveState(const std::string& path, const json& state) {
    std::string dir = ".";
    if (size_t slash = path.rfind('/'); slash != std::string::npos) dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string tmp = dir + "/.qel402-state-XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) die("cannot write state in " + dir + ": " + std::strerror(errno));
    std::string text = state.dump(2) + "\n";
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t off = 0; ok && off < text.size();) {
        ssize_t w = write(fd, text.data() + off, text.size() - off);
        if (w < 0 && errno == EINTR) continue;
        ok = w > 0;
        if (ok) off += static_cast<size_t>(w);
    }
    ok = ok && fsync(fd) == 0;
    ok = (close(fd) == 0) && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        unlink(tmp.c_str());
        die("cannot write state file " + path + ": " + std::strerror(err));
    }
}

class Service {
public:
    Service(std::string origin) : origin_(std::move(origin)), http_(kRequestTimeout) {}

    platform::HttpResponse send(const std::string& method, const std::string& url, const std::string& token,
                                std::optional<std::string> body) {
        std::vector<platform::HttpHeader> headers = {{"Accept", "application/json"},
                                                     {"User-Agent", "kavrel-sandbox-qel402/1"}};
        if (!token.empty()) headers.push_back({"Authorization", "Bearer " + token});
        if (body) headers.push_back({"Content-Type", "application/json"});
        for (auto [variable, header] : {std::pair{"TRACEPARENT", "traceparent"}, std::pair{"TRACESTATE", "tracestate"},
                                        std::pair{"BAGGAGE", "baggage"}}) {
            if (const std::string v = env(variable); !v.empty()) headers.push_back({header, v});
        }
        auto res = http_.send({method, url, headers, std::move(body), !token.empty()});
        if (!res) die(res.error().message());
        return std::move(*res);
    }
    platform::HttpResponse call(const std::string& method, const std::string& path, const std::string& token,
                                std::optional<std::string> body = std::nullopt) {
        return send(method, origin_ + path, token, std::move(body));
    }

private:
    std::string origin_;
    platform::HttpClient http_;
};

json parseObject(const platform::HttpResponse& res, const std::string& what) {
    json j = json::parse(res.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) die(what + " answered with invalid JSON");
    return j;
}

// The catalog price of method + path, or 0 for an endpoint the catalog does not list.
int64_t priceOf(Service& service, const std::string& method, const std::string& path) {
    platform::HttpResponse res = service.call("GET", "/v1/catalog", "");
    if (res.status != 200) die("catalog request returned HTTP " + std::to_string(res.status));
    json catalog = parseObject(res, "catalog");
    if (!catalog.contains("endpoints") || !catalog["endpoints"].is_array()) return 0;
    for (const json& e : catalog["endpoints"]) {
        if (!e.is_object() || e.value("path", json()) != path) continue;
        std::string m = e.value("method", "");
        for (char& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (m == method && e.contains("cost_sats") && e["cost_sats"].is_number_integer())
            return std::max<int64_t>(0, e["cost_sats"].get<int64_t>());
    }
    return 0;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dumpFile = env("KAVREL_FAKE_HELPER_DUMP");
    if (!dumpFile.empty()) writeDump(dumpFile, argc, argv);

    const std::string mode = env("KAVREL_FAKE_HELPER_MODE");
    if (mode == "fail") {
        std::string text = env("KAVREL_FAKE_HELPER_STDERR");
        std::fputs(text.empty() ? "qel402: simulated payment failure\n" : text.c_str(), stderr);
        return 1;
    }
    if (mode == "garbage") {
        std::puts("Qel-402 sandbox helper: this line is not an envelope");
        return 0;
    }
    if (mode == "empty") return 0;
    if (mode.rfind("sleep:", 0) == 0) {
        double secs = std::strtod(mode.c_str() + 6, nullptr);
        std::this_thread::sleep_for(std::chrono::duration<double>(secs > 0 ? secs : 0));
    } else if (!mode.empty() && mode != "log-line-before-envelope" && mode != "overpay" &&
               mode != "bad-protocol" && mode != "argv-dump") {
        usage("unknown KAVREL_FAKE_HELPER_MODE " + mode);
    }

    const Args args = parseArgs(argc, argv);
    auto url = platform::parseURL(args.url);
    if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty())
        die("not an absolute http(s) URL: " + args.url);
    const std::string host = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
    const std::string origin = url->scheme + "://" + host + (url->port.empty() ? "" : ":" + url->port);
    const std::string path = url->path.empty() ? "/" : url->path;

    std::optional<std::string> body;
    if (args.method == "POST") {
        body = readFile(args.bodyFile);
        if (!body) die("cannot read body file " + args.bodyFile + ": " + std::strerror(errno));
    }

    json state = json::object();
    if (auto text = readFile(args.state)) {
        state = json::parse(*text, nullptr, false);
        if (state.is_discarded() || !state.is_object()) die("state file " + args.state + " is not a JSON object");
    }
    std::string token;
    if (state.value("origin", "") == origin && state.contains("token") && state["token"].is_string())
        token = state["token"].get<std::string>();

    Service service(origin);
    const int64_t price = priceOf(service, args.method, path);

    int64_t credit = 0;
    if (!token.empty()) {
        platform::HttpResponse res = service.call("GET", "/v1/balance", token);
        if (res.status == 401) token.clear();  // the session is gone: start a new one
        else if (res.status != 200) die("balance request returned HTTP " + std::to_string(res.status));
        else credit = parseObject(res, "balance").value("balance_sats", int64_t{0});
    }

    int64_t paid = 0;
    if (credit < price) {
        const int64_t need = price - credit;
        if (!args.topup)
            die("insufficient credit: " + std::to_string(credit) + " sats available, " + std::to_string(price) +
                " needed; auto-pay is off");
        if (*args.topup < need)
            die("insufficient credit: " + std::to_string(credit) + " sats available, " + std::to_string(price) +
                " needed; the top-up limit of " + std::to_string(*args.topup) + " sats is too low");
        platform::HttpResponse res =
            service.call("POST", "/v1/sessions", token, json{{"amount_sats", need}}.dump());
        if (res.status != 200) die("top-up returned HTTP " + std::to_string(res.status) + ": " + trim(res.body));
        json session = parseObject(res, "top-up");
        if (!session.contains("token") || !session["token"].is_string()) die("top-up answered without a token");
        token = session["token"].get<std::string>();
        credit = session.value("balance_sats", credit + need);
        paid = need;
        // Saved at once: the sats are spent even if the call below fails.
        saveState(args.state, json{{"origin", origin}, {"token", token}});
    }

    platform::HttpResponse res = service.send(args.method, args.url, token, body);
    const bool ok = res.status >= 200 && res.status < 300;
    saveState(args.state, json{{"origin", origin}, {"token", token}});

    std::string raw = trim(res.body);
    if (raw.empty()) raw = "null";
    else if (!json::accept(raw)) raw = json(res.body).dump(-1, ' ', false, json::error_handler_t::replace);

    if (!args.raw) {
        std::fwrite(res.body.data(), 1, res.body.size(), stdout);
        std::fputc('\n', stdout);
        return 0;
    }
    int64_t reportedPaid = paid;
    if (mode == "overpay") reportedPaid = args.topup.value_or(0) + 1;
    const std::string protocol = mode == "bad-protocol" ? "kavrel-client/v0" : kProtocol;
    if (mode == "log-line-before-envelope") std::printf("qel402: paid request to %s\n", args.url.c_str());
    std::printf("{\"protocol\":%s,\"status\":%d,\"paid_sats\":%lld,\"price_sats\":%lld,"
                "\"credit_remaining_sats\":%lld,\"body\":%s}\n",
                json(protocol).dump().c_str(), res.status, static_cast<long long>(reportedPaid),
                static_cast<long long>(price), static_cast<long long>(ok ? credit - price : credit), raw.c_str());
    return 0;
}
