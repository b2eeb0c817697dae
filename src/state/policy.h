// policy.h
// The fleet policy as the ledger keeps it: settings by key, each with who set
// it, from which host and when, and the history of every change. The ledger
// stores values as text and never interprets them; which keys exist and which
// values they take is its users' business (client/policy.h), which check a
// value before they store it and again whenever they read it.
//
// In the file ledger the policy is `policy.json` in the state directory (mode
// 0600, replaced whole under the usage lock) and its history the append-only
// `policy-changes.jsonl` beside it (mode 0600, one JSON line per change, written
// under the same lock before the policy is replaced). The call journal's files
// (calls-YYYY-MM.jsonl) are not touched.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace state {

// One setting of the policy.
struct PolicyEntry {
    std::string value;
    std::string setBy;  // the local user who set it: "cli:alice"
    std::string host;   // the machine it was set on (gethostname)
    std::string setAt;  // RFC 3339 UTC to the second
    friend bool operator==(const PolicyEntry&, const PolicyEntry&) = default;
};

// The policy by key; an absent key is not set.
using Policy = std::map<std::string, PolicyEntry, std::less<>>;

// One change of the policy: a key set to a value, or unset (no value).
struct PolicyChange {
    std::string time{};  // RFC 3339 UTC to the second; set by the ledger
    std::string key;
    std::optional<std::string> value;
    std::string by;
    std::string host;
    friend bool operator==(const PolicyChange&, const PolicyChange&) = default;
};

// The exact bytes of policy.json: an object by key of {"value","set_by","host",
// "set_at"}, keys sorted, two-space indentation, one trailing newline.
std::string encodePolicyFile(const Policy& policy);
// Errors: "parse policy: <why>" for anything but what encodePolicyFile writes
// (unknown members of an entry are ignored).
platform::Result<Policy> decodePolicyFile(std::string_view content);

// One line of the change history: compact JSON {"time","key","value" (null when
// unset),"by","host"} and "\n".
std::string encodePolicyChangeLine(const PolicyChange& change);

// stateDir/policy.json; an empty policy when the file is missing. Opened as
// usage.json is: "fleet policy <path> is a symbolic link", "... is not a regular
// file"; undecodable content: "parse policy: ..."; other read failures are the
// platform's. Safe without the lock: the file is only ever replaced whole.
platform::Result<Policy> readPolicyFile(const std::string& stateDir);

// Applies `change` to `policy` (set or erase) with the change's time, by and host.
void applyPolicyChange(Policy& policy, const PolicyChange& change);

// Under the usage lock (the caller holds it): appends `change` to
// stateDir/policy-changes.jsonl, then replaces policy.json with `policy`.
// Refused, nothing written: "policy history <path> is a symbolic link", "... is
// not a regular file", "... has mode %04o; require mode 0600".
platform::Result<void> storePolicyChange(const std::string& stateDir, const Policy& policy,
                                         const PolicyChange& change);

// Every change in stateDir/policy-changes.jsonl, oldest first; none when the
// file is missing. An unfinished last line (its writer was killed) is skipped.
// Errors as storePolicyChange's for the file's kind and mode; "policy history
// <path> line <n>: <why>".
platform::Result<std::vector<PolicyChange>> readPolicyChangesFile(const std::string& stateDir);

}  // namespace state
