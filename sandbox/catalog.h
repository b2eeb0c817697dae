// catalog.h
// The sandbox's built-in tools: a small catalog of cheap endpoints, the OpenAPI
// document that describes them, and their implementations.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace sandbox {

// The built-in catalog as JSON text: "endpoints" plus "auth" and "session".
std::string builtinCatalog();

// An OpenAPI 3 document for the built-in catalog: query parameters for GET
// operations, JSON request bodies for POST, some schemas reached through $ref.
std::string builtinOpenAPI();

struct ToolAnswer {
    int status = 200;
    std::string body;  // JSON text
};

struct ToolCall {
    std::string method;  // upper case
    std::string path;
    std::string query;   // raw, without "?"
    nlohmann::json params;  // decoded query parameters, name -> first value
    std::string body;
};

// Runs the built-in tool served at call.path. Tools that the sandbox does not
// implement (from a loaded catalog) answer with an echo of method, path, query
// and body. Only 2xx answers are charged by the caller.
ToolAnswer runTool(const ToolCall& call);

// Compact JSON text that never throws on invalid UTF-8 (replaced by U+FFFD).
std::string dump(const nlohmann::json& j);

}  // namespace sandbox
