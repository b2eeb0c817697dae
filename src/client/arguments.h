// arguments.h
// A tool call's arguments as its caller gives them, and how they become the
// query string or the body of the request once the endpoint is known.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>

#include "client/catalog.h"
#include "json/json.h"

namespace client {

// Query pairs, one value per key; sent (sorted by key) only with a GET.
using ToolQuery = std::map<std::string, std::string>;

// As the command line gives them: query pairs and a body, each used as written.
struct RawArguments {
    ToolQuery query;
    std::optional<std::string> body;
};

// As an agent host gives them: one JSON object, or none.
struct HostArguments {
    std::optional<json::Object> object;
};

using ToolArguments = std::variant<RawArguments, HostArguments>;

// The query and body an agent's arguments give a call of `ep`: for a GET one
// query pair per member (queryValue); for any other method the object as compact
// JSON (keys sorted, <, > and & escaped), and no object at all the JSON null.
RawArguments shapeArguments(const CatalogEndpoint& ep, const HostArguments& args);

// The text a GET argument contributes to the query string: strings as they
// are, booleans and null as words, numbers in the shortest general form
// (1e+06), arrays as their elements joined by "," (nested arrays flatten),
// objects as compact JSON.
std::string queryValue(const json::Value& v);

}  // namespace client
