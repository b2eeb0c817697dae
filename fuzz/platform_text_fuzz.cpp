// Feeds arbitrary bytes to the text, URL and flag helpers and checks the
// properties callers rely on: escapes leave no control byte behind, trimming is
// idempotent, numbers read back exactly, query encoding decodes to its input, a
// path joined to a base URL stays on its origin, a trace context value that
// passes its check is printable ASCII within its limits and passes it again
// unchanged, and the flag parser returns a suffix of its arguments.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/flags.h"
#include "base/text.h"
#include "base/trace_context.h"
#include "base/url.h"

namespace {

// Aborts rather than using assert, so a broken property stops the fuzzer in a build with NDEBUG
// too.
void check(bool ok) {
    if (!ok) std::abort();
}

// What may go into a header value or an environment variable: printable ASCII
// and tabs.
bool printableASCII(std::string_view s) {
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
    return true;
}

// A value a trace context check passes is printable, within `limit` bytes, and
// passes again as it is.
void checkPassed(const std::optional<std::string>& out, std::optional<std::string> (*again)(std::string_view),
                 size_t limit) {
    if (!out) return;
    check(!out->empty() && out->size() <= limit && printableASCII(*out));
    check(again(*out) == out);
}

// The bytes are read as unsigned char: as plain signed chars, UTF-8 bytes from 0x80 up would be
// negative and count as below 0x20.
bool hasControl(std::string_view s, bool allowTab) {
    for (unsigned char c : s) {
        if (c == '\t' && allowTab) continue;
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string s(reinterpret_cast<const char*>(data), size);

    const std::string q = platform::quote(s);
    check(q.size() >= 2 && q.front() == '"' && q.back() == '"');
    check(!hasControl(q, false));
    check(!hasControl(platform::escapeControls(s), true));

    const std::string_view trimmed = platform::trimSpace(s);
    check(platform::trimSpace(trimmed) == trimmed);

    if (auto url = platform::parseURL(s)) {
        check(platform::toLower(url->scheme) == url->scheme);
    }

    // Whatever a catalog says, a joined URL stays on the base's origin and under its path.
    constexpr std::string_view kBase = "http://127.0.0.1:8402/kavrel";
    if (auto joined = platform::originURL(kBase, s)) {
        check(joined->starts_with(std::string(kBase) + "/"));
        check(joined->find_first_of(" #") == std::string::npos && !hasControl(*joined, false));
        auto back = platform::parseURL(*joined);
        check(back && back->host == "127.0.0.1" && back->port == "8402" && back->path.starts_with("/kavrel/"));
        const std::string path = s.substr(0, s.find('?'));
        check(platform::checkOriginPath(path).has_value() && path.find('\\') == std::string::npos);
    }

    checkPassed(platform::checkTraceparent(s), platform::checkTraceparent, platform::kMaxTraceparentBytes);
    checkPassed(platform::checkTracestate(s), platform::checkTracestate, platform::kMaxTracestateBytes);
    checkPassed(platform::checkBaggage(s), platform::checkBaggage, platform::kMaxBaggageBytes);

    std::string encoded = platform::encodeQuery({{"k", s}});
    check(encoded.starts_with("k="));
    std::string spaced;
    for (char c : encoded.substr(2)) spaced += c == '+' ? std::string("%20") : std::string(1, c);
    auto decoded = platform::percentDecode(spaced);
    check(decoded.has_value() && *decoded == s);

    if (auto n = cli::parseIntLiteral(s)) {
        check(*n == std::strtoll(s.c_str(), nullptr, 0) || s.find('_') != std::string::npos ||
              s.find_first_of("oObB") != std::string::npos);
    }

    if (size >= sizeof(double)) {
        double d;
        std::memcpy(&d, data, sizeof d);
        if (std::isfinite(d)) {
            const std::string text = platform::formatGeneral(d);
            const double back = std::strtod(text.c_str(), nullptr);
            check(std::memcmp(&back, &d, sizeof d) == 0);
        }
    }

    std::vector<std::string> args;
    size_t start = 0;
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '\0') {
            args.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string text;
    bool flag = false;
    int64_t number = 0;
    std::vector<std::string> repeated;
    cli::FlagSet flags;
    flags.stringVar(&text, "data", "", "text");
    flags.boolVar(&flag, "dry-run", false, "flag");
    flags.int64Var(&number, "amount", 500, "number");
    flags.funcVar("query", "repeatable", [&](std::string_view v) -> platform::Result<void> {
        repeated.emplace_back(v);
        return {};
    });
    if (auto rest = flags.parse(args)) {
        check(rest->size() <= args.size());
        for (size_t i = 0; i < rest->size(); ++i) check((*rest)[i] == args[args.size() - rest->size() + i]);
    }
    return 0;
}
