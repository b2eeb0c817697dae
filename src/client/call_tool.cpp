#include <utility>

#include "client/api_client.h"
#include "client/bearer.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/url.h"
#include "state/reservation.h"

namespace client {

using platform::fail;
using platform::failWrap;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// The request description of a dry run: compact, keys sorted, <, > and & escaped.
std::string dryRunDescription(const Config& cfg, const CatalogEndpoint& ep,
                              const std::string& method, const std::string& path,
                              const CallOptions& opts) {
    json::Writer w({.indent = false, .escapeHTML = true});
    w.beginObject();
    w.key("auth");
    w.string(opts.auth);
    w.key("auto_pay");
    w.boolean(opts.autoPay && opts.auth == "qel402");
    w.key("cost_sats");
    w.integer(ep.CostSats);
    w.key("dry_run");
    w.boolean(true);
    w.key("method");
    w.string(method);
    w.key("url");
    w.string(cfg.BaseURL + path);
    w.endObject();
    return w.take();
}

}  // namespace

Result<CatalogEndpoint> resolveEndpoint(std::string_view name,
                                        const std::vector<CatalogEndpoint>& endpoints) {
    std::string wanted(platform::trimSpace(platform::toLower(name)));
    if (startsWith(wanted, "kavrel_")) wanted.erase(0, 7);
    for (char& c : wanted)
        if (c == '_') c = '-';
    for (const CatalogEndpoint& ep : endpoints) {
        std::string full = platform::toLower(ep.Path);
        std::string_view shortPath = full;
        if (startsWith(shortPath, "/api/")) shortPath.remove_prefix(5);
        if (wanted == shortPath || wanted == full) return ep;
    }
    return fail("unknown Kavrel tool " + platform::quote(name));
}

Result<PaidCallResult> APIClient::callTool(std::string_view tool,
                                           const std::map<std::string, std::string>& query,
                                           const std::optional<std::string>& body,
                                           const CallOptions& opts) {
    auto cat = catalog();
    if (!cat) return fail(cat.error());
    static const std::vector<CatalogEndpoint> kNone;
    auto ep = resolveEndpoint(tool, cat->Endpoints ? *cat->Endpoints : kNone);
    if (!ep) return fail(ep.error());

    if (ep->CostSats < 0 || ep->CostSats > cfg_.MaxCallSats)
        return fail("endpoint costs " + std::to_string(ep->CostSats) +
                    " sats, above the configured per-call limit of " +
                    std::to_string(cfg_.MaxCallSats));

    std::string method = platform::toUpper(ep->Method);
    std::string path = ep->Path;
    if (method == "GET" && !query.empty()) path += "?" + platform::encodeQuery(query);
    std::optional<std::string> sendBody = body;
    if (method == "POST" && !sendBody) sendBody = "{}";

    if (opts.dryRun) {
        PaidCallResult dry;
        dry.Body = dryRunDescription(cfg_, *ep, method, path, opts);
        return dry;
    }

    std::string mode = platform::toLower(platform::trimSpace(opts.auth));
    if (mode == "bearer") {
        if (auto origin = validateBearerOrigin(cfg_.BaseURL); !origin) return fail(origin.error());
        if (auto token = loadToken(cfg_, env_); !token) return fail(token.error());
    } else if (mode == "qel402") {
        if (auto found = platform::findExecutable(cfg_.Qel402ClientPath, env_("PATH")); !found)
            return failWrap("Qel-402 helper " + platform::quote(cfg_.Qel402ClientPath) +
                                " is unavailable",
                            found.error());
    } else {
        return fail("auth mode must be bearer or qel402");
    }

    int64_t topup = (mode == "qel402" && opts.autoPay) ? cfg_.Qel402MaxTopupSats : 0;
    auto reservation = state::reserveUsage(cfg_, ep->CostSats, topup);
    if (!reservation) return fail(reservation.error());

    if (mode == "bearer") {
        auto sent = callBearer(method, path, sendBody);
        if (!sent) {
            // A refusal by the service is definite; anything else may have been billed.
            if (sent.error().find<HTTPStatusError>()) (void)reservation->finalize(false, 0);
            return fail(sent.error());
        }
        if (auto settled = reservation->finalize(true, 0); !settled) return fail(settled.error());
        return sent;
    }

    auto sent = callQel402(method, path, sendBody, opts.autoPay);
    if (!sent) {
        // With auto-pay on the helper may have topped up: the booking stays counted.
        if (!opts.autoPay) (void)reservation->finalize(false, 0);
        return fail(sent.error());
    }
    if (auto settled = reservation->finalize(true, sent->PaidSats); !settled)
        return fail(settled.error());
    return sent;
}

}  // namespace client
