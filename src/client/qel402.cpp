#include <fcntl.h>

#include <chrono>
#include <string>

#include "client/api_client.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "state/private_files.h"

namespace client {

using platform::fail;
using platform::failWrap;

namespace {

constexpr std::string_view kEnvelopeProtocol = "kavrel-client/v1";
constexpr size_t kMaxHelperErrorBytes = 2000;
constexpr int kMaxTempNameAttempts = 100;

// The record the payment helper prints on standard output.
struct qel402Envelope {
    std::string Protocol;
    int64_t Status = 0;
    int64_t PaidSats = 0;
    int64_t PriceSats = 0;
    std::optional<int64_t> CreditRemaining;
    std::string Body;  // raw JSON text; empty when absent
};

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
    struct IntField { std::string_view name; int64_t* out; };
    for (auto [name, out] : {IntField{"status", &env.Status}, IntField{"paid_sats", &env.PaidSats},
                             IntField{"price_sats", &env.PriceSats}}) {
        if (const json::Value* v = o.findField(name)) {
            if (auto r = json::readInt64(*v, name, *out); !r) return fail(r.error());
        }
    }
    if (const json::Value* v = o.findField("credit_remaining_sats"); v && !v->isNull()) {
        int64_t credit = 0;
        if (auto r = json::readInt64(*v, "credit_remaining_sats", credit); !r) return fail(r.error());
        env.CreditRemaining = credit;
    }
    if (const json::Value* v = o.findField("body"); v && !v->isNull())
        env.Body = std::string(json::raw(text, *v));
    return env;
}

// The request body of one POST run: a private file in the state directory,
// removed when the call ends whatever the outcome.
class BodyFile {
public:
    static Result<std::unique_ptr<BodyFile>> create(const std::string& dir, std::string_view body) {
        for (int attempt = 0; attempt < kMaxTempNameAttempts; ++attempt) {
            auto rnd = platform::randomU32();
            if (!rnd) return fail(rnd.error());
            std::string path =
                platform::joinPath(dir, ".request-body-" + std::to_string(*rnd) + ".json");
            auto fd = platform::openFile(path, O_RDWR | O_CREAT | O_EXCL, 0600);
            if (!fd) {
                if (platform::osErrno(fd.error()) == EEXIST) continue;
                return fail(fd.error());
            }
            auto file = std::unique_ptr<BodyFile>(new BodyFile(path));
            if (auto r = platform::setMode(fd->get(), 0600, path); !r) return fail(r.error());
            if (auto r = platform::writeAll(fd->get(), body, path); !r) return fail(r.error());
            if (auto r = fd->close(path); !r) return fail(r.error());
            return file;
        }
        return fail("create request body file in " + dir + ": too many name collisions");
    }
    const std::string& path() const { return path_; }

private:
    explicit BodyFile(std::string path) : path_(std::move(path)), remove_(path_) {}
    std::string path_;
    platform::RemoveOnExit remove_;
};

}  // namespace

Result<PaidCallResult> APIClient::callQel402(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body, bool autoPay) {
    if (auto dir = state::ensurePrivateDir(cfg_.StateDir); !dir) return fail(dir.error());

    std::vector<std::string> argv{cfg_.Qel402ClientPath, "--state",
                                  platform::joinPath(cfg_.StateDir, "qel402-client.json"), "--raw"};
    if (autoPay) {
        if (cfg_.Qel402MaxTopupSats <= 0)
            return fail("Qel-402 auto-pay is enabled but its top-up limit is zero");
        argv.push_back("--topup");
        argv.push_back(std::to_string(cfg_.Qel402MaxTopupSats));
    } else {
        argv.push_back("--no-auto-pay");
    }

    std::string url = cfg_.BaseURL + std::string(path);
    std::unique_ptr<BodyFile> bodyFile;
    if (method == "GET") {
        argv.push_back("get");
        argv.push_back(url);
    } else if (method == "POST") {
        auto made = BodyFile::create(cfg_.StateDir, body ? *body : std::string());
        if (!made) return fail(made.error());
        bodyFile = std::move(*made);
        argv.insert(argv.end(), {"post", url, "--body-file", bodyFile->path()});
    } else {
        return fail("Qel-402 client does not support method " + std::string(method));
    }

    platform::ProcessOptions run;
    run.argv = std::move(argv);
    run.env = platform::withEnvEntry(platform::processEnvironment(), "RUST_LOG=warn");
    run.timeout = platform::saturatingAdd(std::chrono::nanoseconds(cfg_.HTTPTimeout),
                                          std::chrono::seconds(60));
    platform::ProcessResult result = platform::runProcess(run);

    if (!result.succeeded()) {
        if (result.deadlinePassed)
            return fail("Qel-402 client timed out; payment outcome may be uncertain");
        std::string_view tail = platform::trimSpace(result.err);
        if (tail.size() > kMaxHelperErrorBytes) tail = tail.substr(tail.size() - kMaxHelperErrorBytes);
        return fail("Qel-402 request failed: " + (tail.empty() ? result.failure : std::string(tail)));
    }

    std::string_view out = platform::trimSpace(result.out);
    auto envelope = decodeEnvelope(out);
    if (!envelope) return failWrap("Qel-402 client returned an invalid envelope", envelope.error());
    if (envelope->Protocol != kEnvelopeProtocol || envelope->Status < 200 || envelope->Status > 299)
        return fail("Qel-402 client returned an unsuccessful response");

    PaidCallResult paid;
    paid.Body = envelope->Body.empty() ? "null" : envelope->Body;
    paid.Status = static_cast<int>(envelope->Status);
    paid.PaidSats = envelope->PaidSats;
    return paid;
}

}  // namespace client
