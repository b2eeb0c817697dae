// session.h
// What one MCP session has agreed with its host: the protocol version, chosen by
// `initialize`. Each session has its own state, handed to the methods with every
// request; nothing about a session is global.
//
// The versions spoken, and what each one adds to what a host sees:
//   2024-11-05  the fields this server has always sent, byte for byte; also
//               what a session that never sent `initialize` sees
//   2025-03-26  tool annotations (title and the four hints); no tool "title"
//               and no "structuredContent", which that revision does not have;
//               input schemas in JSON Schema 2020-12 (schema.h), as in every
//               later version
//   2025-06-18  tool "title", the price in the tool's "_meta", a receipt in
//               every tool result's "_meta", "structuredContent" for a body
//               that is a JSON object
//   2025-11-25  as 2025-06-18 (what it adds is optional and not used here)
//   2026-07-28  no initialize and no session: each request names this version,
//               the client's capabilities and its name in params._meta
//               (request_meta.h); results carry "resultType" and the server's
//               name in "_meta"; tools/list carries "ttlMs" and "cacheScope";
//               a person's yes comes back with the retried call
//               (input_required, request_state.h). Otherwise as 2025-11-25.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace mcp {

enum class ProtocolVersion : uint8_t { v2024_11_05, v2025_03_26, v2025_06_18, v2025_11_25, v2026_07_28 };

// The latest version agreed by initialize; the versions after it have no
// initialize (stateless: every request says what it speaks).
inline constexpr ProtocolVersion kLatestProtocolVersion = ProtocolVersion::v2025_11_25;
inline constexpr ProtocolVersion kStatelessVersion = ProtocolVersion::v2026_07_28;

// "2024-11-05" and so on.
std::string_view versionName(ProtocolVersion v);

// The version `requested` names exactly; nothing for any other text.
std::optional<ProtocolVersion> supportedVersion(std::string_view requested);

// Every version spoken, newest first: "2026-07-28", "2025-11-25", ...
// "2024-11-05" (server/discover's supportedVersions, and the list an unsupported
// version is answered with).
const std::vector<std::string_view>& versionNames();

// The answer to an initialize request: the requested version when it is
// supported and agreed by initialize, otherwise (unknown, empty, absent, or a
// stateless version) the latest that initialize agrees.
ProtocolVersion negotiateVersion(std::optional<std::string_view> requested);

// One session's state. The version may be read by calls running on other
// threads while an initialize request sets it.
struct SessionState {
    std::atomic<ProtocolVersion> version{ProtocolVersion::v2024_11_05};
    // The host declared at initialize that it can ask its user to fill in a form
    // (the elicitation capability, form mode), in a version that has it.
    std::atomic<bool> formElicitation{false};
    // The host's name from initialize (clientInfo.name), for the journal. Read
    // and written only on the thread that takes the session's messages: a
    // request takes a copy with it (CallContext::caller).
    std::string caller;
    // The caller is the client the transport authenticated (HTTP client
    // tokens): a stateless request's own clientInfo does not replace it.
    bool authenticated = false;
};

// What a session of version `v` is shown.
inline bool hasToolAnnotations(ProtocolVersion v) { return v >= ProtocolVersion::v2025_03_26; }
inline bool hasMetaAndTitles(ProtocolVersion v) { return v >= ProtocolVersion::v2025_06_18; }
// Elicitation (the server asking the host's user): 2025-06-18 on.
inline bool hasElicitation(ProtocolVersion v) { return v >= ProtocolVersion::v2025_06_18; }
// Stateless requests: "resultType", the server's name in every result's "_meta",
// caching hints on lists, approval by retry (input_required).
inline bool isStateless(ProtocolVersion v) { return v >= ProtocolVersion::v2026_07_28; }
// "structuredContent": today's sessions and 2025-06-18 on, not 2025-03-26.
inline bool hasStructuredContent(ProtocolVersion v) { return v != ProtocolVersion::v2025_03_26; }

}  // namespace mcp
