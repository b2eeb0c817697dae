#include "client/catalog.h"

#include <algorithm>
#include <utility>

#include "base/text.h"

namespace client {

using platform::fail;
using platform::Result;

namespace {

void writeOptional(json::Writer& w, std::string_view key, const std::optional<json::Value>& v) {
    if (!v || v->isNull()) return;
    w.key(key);
    w.value(*v);
}

}  // namespace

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

std::string toolName(const CatalogEndpoint& ep) {
    std::string_view shortPath = ep.Path;
    if (shortPath.starts_with("/api/")) shortPath.remove_prefix(5);
    std::string name = "kavrel_" + std::string(shortPath);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::string requestMethod(const CatalogEndpoint& ep) { return platform::toUpper(ep.Method); }

bool takesQuery(const CatalogEndpoint& ep) { return requestMethod(ep) == "GET"; }

}  // namespace client
