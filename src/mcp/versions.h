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
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mcp {

enum class ProtocolVersion : uint8_t { v2024_11_05, v2025_03_26, v2025_06_18, v2025_11_25 };

inline constexpr ProtocolVersion kLatestProtocolVersion = ProtocolVersion::v2025_11_25;

// "2024-11-05" and so on.
std::string_view versionName(ProtocolVersion v);

// The version `requested` names exactly; nothing for any other text.
std::optional<ProtocolVersion> supportedVersion(std::string_view requested);

// The answer to an initialize request: the requested version when it is
// supported, otherwise (unknown, empty, absent) the latest.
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
};

// What a session of version `v` is shown.
inline bool hasToolAnnotations(ProtocolVersion v) { return v >= ProtocolVersion::v2025_03_26; }
inline bool hasMetaAndTitles(ProtocolVersion v) { return v >= ProtocolVersion::v2025_06_18; }
// Elicitation (the server asking the host's user): 2025-06-18 on.
inline bool hasElicitation(ProtocolVersion v) { return v >= ProtocolVersion::v2025_06_18; }
// "structuredContent": today's sessions and 2025-06-18 on, not 2025-03-26.
inline bool hasStructuredContent(ProtocolVersion v) { return v != ProtocolVersion::v2025_03_26; }

}  // namespace mcp
