#include "client/qel402.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"
#include "net/http.h"
#include "os/fs.h"
#include "os/process.h"
#include "base/text.h"
#include "base/url.h"
#include "state/private_files.h"

namespace client {

using platform::fail;
using platform::failWrap;
using platform::Result;

namespace {

constexpr std::string_view kEnvelopeProtocol = "kavrel-client/v1";
constexpr size_t kMaxHelperErrorBytes = 2000;
// The helper's own exchanges (catalog, balance, top-up) on top of the paid one.
constexpr std::chrono::seconds kHelperGrace{60};
// A helper's output is bounded as a response body of the service is.
constexpr size_t kMaxHelperOutputBytes = platform::kMaxResponseBodyBytes;
static_assert(kMaxHelperOutputBytes == 16 << 20, "the error text below says 16 MiB");

// An error that ends the call before the helper was started: nothing was paid.
platform::Error notStarted(const platform::Error& err) {
    return platform::Error::withPayload(err.message(), HelperNotStarted{});
}

// What the helper bridge refuses whatever the helper would do: auto-pay without
// a top-up limit, a method other than GET and POST.
Result<void> checkHelperRequest(const Config& cfg, const PreparedRequest& request, bool autoPay) {
    if (autoPay && cfg.Qel402MaxTopupSats <= 0)
        return fail("Qel-402 auto-pay is enabled but its top-up limit is zero");
    if (request.method != "GET" && request.method != "POST")
        return fail("Qel-402 client does not support method " + request.method);
    return {};
}

// What the client takes from the record the payment helper prints.
struct qel402Envelope {
    // The defaults double as "field absent": an envelope of {} decodes without error, then fails
    // callQel402's check on its empty protocol and its status 0.
    std::string Protocol;
    int64_t Status = 0;
    int64_t PaidSats = 0;
    std::string Body;  // raw JSON text; empty when absent or null
};

// Decodes the envelope. "price_sats" and "credit_remaining_sats" (null allowed) are
// not used, but a value of the wrong type there still makes the envelope invalid.
Result<qel402Envelope> decodeEnvelope(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    qel402Envelope env;
    if (doc->isNull()) return env;
    if (!doc->isObject()) return fail("cannot decode the envelope from a JSON value that is not an object");
    const json::Object& o = doc->asObject();
    if (const json::Value* v = o.findField("protocol")) {
        if (auto r = json::readString(*v, "protocol", env.Protocol); !r) return fail(r.error());
    }
    // Takes the values that are only checked for their type, so that they never reach the
    // envelope.
    int64_t unused = 0;
    struct IntField { std::string_view name; int64_t* out; };
    for (auto [name, out] : {IntField{"status", &env.Status}, IntField{"paid_sats", &env.PaidSats},
                             IntField{"price_sats", &unused}}) {
        if (const json::Value* v = o.findField(name)) {
            if (auto r = json::readInt64(*v, name, *out); !r) return fail(r.error());
        }
    }
    // Null is skipped here before the integer reader sees it; the three fields above are handed to
    // the reader whatever they hold.
    if (const json::Value* v = o.findField("credit_remaining_sats"); v && !v->isNull()) {
        if (auto r = json::readInt64(*v, "credit_remaining_sats", unused); !r) return fail(r.error());
    }
    // The raw text is cut from the same `text` that was parsed and copied into a string, so the
    // envelope stays valid after the helper's output is gone.
    if (const json::Value* v = o.findField("body"); v && !v->isNull())
        env.Body = std::string(json::raw(text, *v));
    return env;
}

// The request body of one POST run: a private file in the state directory, held
// open (and so locked) while the helper runs, removed when the call ends whatever
// the outcome.
Result<platform::TempFile> writeBodyFile(const std::string& stateDir, std::string_view body) {
    auto file = state::createRequestBodyFile(stateDir);
    if (!file) return fail(file.error());
    // The mode is set before the first byte is written, so the body never sits in the file under
    // other permissions.
    if (auto r = platform::setMode(file->fd(), 0600, file->path()); !r) return fail(r.error());
    if (auto r = platform::writeAll(file->fd(), body, file->path()); !r) return fail(r.error());
    return file;
}

// The helper's environment: this process's, with RUST_LOG=warn, and for a
// request that carries a trace context that context alone in TRACEPARENT,
// TRACESTATE and BAGGAGE (one it lacks is removed, so that nothing inherited
// mixes with it). Without one, whatever this process inherited passes on.
std::vector<std::string> helperEnvironment(const platform::TraceContext& trace) {
    std::vector<std::string> env = platform::withEnvEntry(platform::processEnvironment(), "RUST_LOG=warn");
    if (trace.empty()) return env;
    for (auto [name, value] : {std::pair<std::string_view, const std::string&>{"TRACEPARENT", trace.traceparent},
                               {"TRACESTATE", trace.tracestate},
                               {"BAGGAGE", trace.baggage}}) {
        env = value.empty() ? platform::withoutEnvEntry(std::move(env), name)
                            : platform::withEnvEntry(std::move(env), std::string(name) + "=" + value);
    }
    return env;
}

class HelperPayment final : public Payment {
public:
    HelperPayment(const Config& cfg, const platform::Env& env, bool autoPay)
        : cfg_(cfg), env_(env), autoPay_(autoPay) {}

    Result<void> checkUsable(const PreparedRequest& request) override {
        if (auto found = platform::findExecutable(cfg_.Qel402ClientPath, env_("PATH")); !found)
            return failWrap("Qel-402 helper " + platform::quote(cfg_.Qel402ClientPath) + " is unavailable",
                            found.error());
        return checkHelperRequest(cfg_, request, autoPay_);
    }
    int64_t topupSats() const override { return autoPay_ ? cfg_.Qel402MaxTopupSats : 0; }
    Result<PaidResponse> pay(const PreparedRequest& request, std::stop_token stop) override {
        return callQel402(cfg_, request, autoPay_, std::move(stop));
    }
    // A helper that never started paid nothing. Once it ran, with auto-pay on it
    // may have topped up whatever went wrong; with auto-pay off it could spend
    // only credit it already had.
    Outcome classify(const platform::Error& err) const override {
        if (err.find<HelperNotStarted>()) return Outcome::DefiniteFailure;
        return autoPay_ ? Outcome::Uncertain : Outcome::DefiniteFailure;
    }

private:
    // Both are references, so the configuration and the environment must outlive this object.
    const Config& cfg_;
    const platform::Env& env_;
    bool autoPay_;
};

}  // namespace

Result<PaidResponse> callQel402(const Config& cfg, const PreparedRequest& request, bool autoPay,
                                std::stop_token stop) {
    if (auto dir = state::ensurePrivateDir(cfg.StateDir); !dir) return fail(notStarted(dir.error()));
    if (auto accepted = checkHelperRequest(cfg, request, autoPay); !accepted)
        return fail(notStarted(accepted.error()));

    std::vector<std::string> argv{cfg.Qel402ClientPath, "--state",
                                  platform::joinPath(cfg.StateDir, "qel402-client.json"), "--raw"};
    if (autoPay) {
        argv.push_back("--topup");
        argv.push_back(std::to_string(cfg.Qel402MaxTopupSats));
    } else {
        argv.push_back("--no-auto-pay");
    }

    // The helper pays whatever URL it is handed: only the service's own.
    auto checkedURL = platform::originURL(cfg.BaseURL, request.path);
    if (!checkedURL) return failWrap("Qel-402 request not sent", checkedURL.error());
    const std::string& url = *checkedURL;
    std::optional<platform::TempFile> bodyFile;
    if (request.method == "GET") {
        argv.push_back("get");
        argv.push_back(url);
    } else {
        auto made = writeBodyFile(cfg.StateDir, request.body ? *request.body : std::string());
        if (!made) return fail(notStarted(made.error()));
        bodyFile.emplace(std::move(*made));
        argv.insert(argv.end(), {"post", url, "--body-file", bodyFile->path()});
    }

    platform::ProcessOptions run;
    run.argv = std::move(argv);
    run.env = helperEnvironment(request.trace);
    run.timeout = platform::saturatingAdd(cfg.HTTPTimeout, kHelperGrace);
    run.stop = std::move(stop);
    run.maxOutputBytes = kMaxHelperOutputBytes;
    platform::ProcessResult result = platform::runProcess(run);

    if (!result.started)
        return fail(platform::Error::withPayload("Qel-402 request failed: " + result.failure, HelperNotStarted{}));
    if (!result.succeeded()) {
        if (result.stopped) return fail("Qel-402 client was stopped; payment outcome may be uncertain");
        if (result.deadlinePassed) return fail("Qel-402 client timed out; payment outcome may be uncertain");
        if (result.overflowedStream != 0)
            return fail(std::string("Qel-402 client wrote more than 16 MiB to standard ") +
                        (result.overflowedStream == 1 ? "output" : "error") +
                        " and was killed; payment outcome may be uncertain");
        std::string_view tail = platform::trimSpace(result.err);
        if (tail.size() > kMaxHelperErrorBytes) tail = tail.substr(tail.size() - kMaxHelperErrorBytes);
        return fail("Qel-402 request failed: " + (tail.empty() ? result.failure : std::string(tail)));
    }

    auto envelope = decodeEnvelope(platform::trimSpace(result.out));
    if (!envelope) return failWrap("Qel-402 client returned an invalid envelope", envelope.error());
    if (envelope->Protocol != kEnvelopeProtocol || envelope->Status < 200 || envelope->Status > 299)
        return fail("Qel-402 client returned an unsuccessful response");
    return PaidResponse{envelope->Body.empty() ? "null" : envelope->Body, envelope->PaidSats,
                        static_cast<int>(envelope->Status)};
}

std::unique_ptr<Payment> helperPayment(const Config& cfg, const platform::Env& env, bool autoPay) {
    return std::make_unique<HelperPayment>(cfg, env, autoPay);
}

}  // namespace client
