#include "client/api_client.h"

#include <utility>

#include "client/config.h"
#include "platform/text.h"

namespace client {

using platform::Error;
using platform::fail;
using platform::failWrap;

namespace {

constexpr size_t kMaxStatusMessageBytes = 2000;

std::vector<std::pair<std::string, std::string>> standardHeaders(
    const std::optional<std::string>& body, std::string_view authorization) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (body) headers.emplace_back("Content-Type", "application/json");
    if (!authorization.empty()) headers.emplace_back("Authorization", std::string(authorization));
    headers.emplace_back("Accept", "application/json");
    headers.emplace_back("User-Agent", std::string(kUserAgent));
    return headers;
}

void writeOptional(json::Writer& w, std::string_view key, const std::optional<json::Value>& v) {
    if (!v || v->isNull()) return;
    w.key(key);
    w.value(*v);
}

}  // namespace

Error apiError(int status, std::string_view body) {
    std::string message(platform::trimSpace(body));
    if (message.size() > kMaxStatusMessageBytes) message.resize(kMaxStatusMessageBytes);
    std::string text = "Kavrel returned HTTP " + std::to_string(status) + ": " + message;
    return Error::withPayload(std::move(text), HTTPStatusError{status, std::move(message)});
}

void CatalogEndpoint::writeJSON(json::Writer& w) const {
    w.beginObject();
    w.key("path");
    w.string(Path);
    w.key("method");
    w.string(Method);
    w.key("cost_sats");
    w.integer(CostSats);
    w.key("description");
    w.string(Description);
    w.endObject();
}

void Catalog::writeJSON(json::Writer& w) const {
    w.beginObject();
    writeOptional(w, "auth", Auth);
    writeOptional(w, "session", Session);
    w.key("endpoints");
    if (!Endpoints) {
        w.null();
    } else {
        w.beginArray();
        for (const auto& e : *Endpoints) e.writeJSON(w);
        w.endArray();
    }
    w.endObject();
}

Result<Catalog> decodeCatalog(std::string_view body) {
    auto doc = json::parse(body);
    if (!doc) return fail(doc.error());
    Catalog cat;
    if (doc->isNull()) return cat;
    if (!doc->isObject()) return fail("cannot decode catalog from a JSON value that is not an object");
    const json::Object& obj = doc->asObject();
    if (const json::Value* v = obj.findField("auth"); v && !v->isNull()) cat.Auth = *v;
    if (const json::Value* v = obj.findField("session"); v && !v->isNull()) cat.Session = *v;
    const json::Value* eps = obj.findField("endpoints");
    if (eps == nullptr || eps->isNull()) return cat;
    if (!eps->isArray()) return fail("cannot decode endpoints from a JSON value that is not an array");
    std::vector<CatalogEndpoint> list;
    list.reserve(eps->asArray().size());
    for (const json::Value& item : eps->asArray()) {
        CatalogEndpoint ep;
        if (!item.isNull()) {
            if (!item.isObject())
                return fail("cannot decode an endpoint from a JSON value that is not an object");
            const json::Object& o = item.asObject();
            struct TextField { std::string_view name; std::string* out; };
            for (auto [name, out] : {TextField{"path", &ep.Path}, TextField{"method", &ep.Method},
                                     TextField{"description", &ep.Description}}) {
                if (const json::Value* v = o.findField(name)) {
                    if (auto r = json::readString(*v, name, *out); !r) return fail(r.error());
                }
            }
            if (const json::Value* v = o.findField("cost_sats")) {
                if (auto r = json::readInt64(*v, "cost_sats", ep.CostSats); !r) return fail(r.error());
            }
        }
        list.push_back(std::move(ep));
    }
    cat.Endpoints = std::move(list);
    return cat;
}

APIClient::APIClient(Config cfg, platform::Env env)
    : cfg_(std::move(cfg)), env_(std::move(env)),
      transport_(newHTTPTransport(env_, cfg_.HTTPTimeout)) {}

APIClient::APIClient(Config cfg, platform::Env env, std::unique_ptr<Transport> transport)
    : cfg_(std::move(cfg)), env_(std::move(env)), transport_(std::move(transport)) {}

Result<std::string> APIClient::request(std::string_view method, std::string_view path,
                                       const std::optional<std::string>& body,
                                       std::string_view authorization) {
    TransportRequest req;
    req.method = std::string(method);
    req.url = cfg_.BaseURL + std::string(path);
    req.headers = standardHeaders(body, authorization);
    req.body = body;
    req.carriesCredential = !authorization.empty();
    auto resp = transport_->send(req);
    if (!resp) {
        // A failed body read comes back unchanged; no response at all is wrapped.
        if (resp.error().find<BodyReadFailure>()) return fail(resp.error());
        return failWrap("request failed", resp.error());
    }
    if (resp->status < 200 || resp->status > 299) return fail(apiError(resp->status, resp->body));
    return std::move(resp->body);
}

Result<std::string> APIClient::publicRequest(std::string_view method, std::string_view path,
                                             const std::optional<std::string>& body) {
    return request(method, path, body, "");
}

Result<Catalog> APIClient::catalog() {
    auto body = publicRequest("GET", "/v1/catalog", std::nullopt);
    if (!body) return fail(body.error());
    auto decoded = decodeCatalog(*body);
    if (!decoded) return failWrap("catalog response was invalid", decoded.error());
    return decoded;
}

}  // namespace client
