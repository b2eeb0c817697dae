// tool_names.h
// The names agent hosts and operators know catalog tools by, and the one answer
// to which endpoint a name means: for a call (kavrel call, MCP tools/call), for
// the tool filter (KAVREL_MCP_TOOLS) and for the per-tool caps
// (KAVREL_TOOL_BUDGETS) alike.
//
// Model APIs accept only names of 1 to 64 characters from [A-Za-z0-9_-]; a
// catalog of nested paths, or of several methods on one path, gives names outside
// that (kavrel_/threads/{id}) or shared by two tools. Every catalog tool therefore
// has one safe name, derived from the whole catalog by one fixed rule, the same
// on every machine and in every run; the MCP tool list shows it. Safe names are
// at most 56 bytes long, so that they stay within 64 when a host puts a server
// name of up to 7 characters and "_" before each (as LangChain's MCP adapters
// and Mastra do).
//
// The spellings of an endpoint, each accepted wherever a tool is named:
//   - its safe name, exactly (kavrel_threads_thread_id);
//   - its former safe name, exactly: the one the rule gave while safe names
//     could be 64 bytes long, where that differs from today's;
//   - its catalog path, exactly (/threads/{thread_id}, /api/dns-lookup);
//   - its short name, exactly: the path without a leading "/api/" (dns-lookup,
//     /threads/{thread_id});
//   - its kavrel_ name (toolName), exactly (kavrel_dns_lookup,
//     kavrel_/threads/{thread_id});
//   - the spellings names have always had: a name that, lower-cased and trimmed,
//     without one leading "kavrel_" and with every "_" written "-", equals the
//     lower-cased path, or that path without a leading "/api/" (kavrel_dns_lookup,
//     DNS_LOOKUP, dns-lookup, /API/DNS-LOOKUP).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/catalog.h"

namespace client {

class NameFilter;

// The longest tool name model APIs accept.
inline constexpr size_t kMaxToolNameBytes = 64;
// The longest safe name: room for a host's prefix of 8 bytes ("server_").
inline constexpr size_t kMaxSafeNameBytes = 56;

// The built-in tools of the MCP server; no catalog tool is given these names.
inline constexpr std::string_view kBuiltinToolNames[] = {"kavrel_balance", "kavrel_usage"};

// Whether `name` matches ^[A-Za-z0-9_-]{1,64}$.
bool isSafeToolName(std::string_view name);

// One pattern of an operator's list (KAVREL_MCP_TOOLS, KAVREL_TOOL_BUDGETS), as
// written less the white space around it: a glob when it holds `*` or `?`
// (name_filter.h), else a name of a tool in any of its spellings.
class ToolPattern {
public:
    explicit ToolPattern(std::string_view text);

    const std::string& text() const { return text_; }
    bool glob() const { return glob_; }
    // The form the spellings names have always had come down to: lower case,
    // trimmed, without one leading "kavrel_", every "_" written "-".
    const std::string& key() const { return key_; }

private:
    std::string text_;
    bool glob_ = false;
    std::string key_;
};

// The form a name is compared in for the spellings names have always had (see
// ToolPattern::key).
std::string legacyNameKey(std::string_view name);

// Every name one catalog endpoint answers to.
class ToolSpellings {
public:
    ToolSpellings(const CatalogEndpoint& ep, std::string safeName);
    // The same with toolName(ep) already at hand, and the former safe name where
    // it differs from `safeName` (empty where it does not).
    ToolSpellings(const CatalogEndpoint& ep, std::string safeName, std::string kavrelName,
                  std::string formerSafeName = {});

    const std::string& safeName() const { return safeName_; }
    // The safe name derived with the former limit of 64 bytes; empty when it is
    // the safe name.
    const std::string& formerSafeName() const { return formerSafeName_; }
    const std::string& path() const { return path_; }
    std::string_view shortName() const;        // path without a leading "/api/"
    const std::string& kavrelName() const { return kavrelName_; }  // toolName

    // A glob matches when it matches the safe name, the former safe name, the
    // kavrel_ name or the short name, case-sensitively; a name matches when it is
    // one of the spellings above. So a pattern naming a tool in any spelling covers the endpoint a
    // call of that spelling reaches, and any other endpoint that answers to it
    // (another method on the same path, a copy of the same endpoint).
    bool matches(const ToolPattern& p) const;
    // Whether `key` (legacyNameKey) is a spelling of the kind names have always had.
    bool answersToKey(std::string_view key) const;

private:
    std::string safeName_;
    std::string formerSafeName_;
    std::string path_;
    std::string kavrelName_;
    std::string lowerPath_;  // toLower(path)
};

// The names of a whole catalog, built once (in time linear in the catalog's
// size) and asked as often as needed.
class ToolNames {
public:
    explicit ToolNames(const std::vector<CatalogEndpoint>& endpoints);

    size_t size() const { return spellings_.size(); }
    const ToolSpellings& spellings(size_t i) const { return spellings_[i]; }
    const std::string& safeName(size_t i) const { return spellings_[i].safeName(); }

    // The index of the endpoint a call of `name` means: the endpoint whose safe
    // name it is exactly; else the one whose former safe name it is exactly; else
    // the first endpoint in catalog order that the spellings names have always
    // had reach; else the first whose catalog path, short name or kavrel_ name it
    // is exactly. (So a name that reached an endpoint before still reaches the
    // same one, a safe name of 57 to 64 bytes that a host stored included.)
    std::optional<size_t> find(std::string_view name) const;

private:
    std::vector<ToolSpellings> spellings_;
};

// One safe name per endpoint, in catalog order, each of at most
// kMaxSafeNameBytes (56) bytes; none equals another, a built-in name or another
// endpoint's toolName, also without regard to ASCII case:
//  1. toolName(ep) stays byte for byte when it is safe, at most 56 bytes long,
//     and no other endpoint's toolName, and no built-in name, equals it without
//     regard to ASCII case.
//  2. Any other: "kavrel", then "_" and the short path (toolName's, "-" already
//     "_") with each run of other characters than [A-Za-z0-9_] written "_" and
//     underscores at both ends dropped (left out when that leaves nothing), then,
//     when another endpoint has the same toolName (without regard to ASCII case:
//     two methods on one path), "_" and the method in lower case, cleaned the
//     same way.
//  3. A name of step 2 that is longer than 56 bytes, or equal without regard to
//     ASCII case to any endpoint's toolName, to a built-in name or to another name
//     of step 2, keeps its first 47 bytes and gets "_" and the first 8 hex digits
//     of the 64-bit FNV-1a of "METHOD path" (method upper-cased, path as the
//     catalog has it): 56 bytes at most.
//  4. Should a name of step 3 still equal any of those or an earlier one (in
//     practice only identical endpoints do), it ends in "_2", "_3", ..., the first
//     that is free, cut to leave room within 56 bytes; earlier means in catalog
//     order.
// So no safe name is a spelling, of the kind names have always had, of another
// endpoint. The former rule is the same steps with 64 for 56 and 55 for 47; a
// name of at most 56 bytes that it gave stays the same unless a catalog has a
// path spelling another endpoint's shortened name, hash included.
// Time and memory linear in the catalog's size, also when most of it is copies
// of one endpoint.
std::vector<std::string> safeToolNames(const std::vector<CatalogEndpoint>& endpoints);

// Whether `visible` lets a host see and call the endpoint: each pattern is
// matched as ToolSpellings::matches says.
bool toolVisible(const NameFilter& visible, const ToolSpellings& tool);

// An endpoint a name resolved to, with every name it answers to.
struct ResolvedTool {
    CatalogEndpoint endpoint;
    ToolSpellings names;
};

// The payload of "unknown Kavrel tool %q".
struct UnknownToolName {};

// The endpoint `name` calls (ToolNames::find) among those `visible` allows;
// "unknown Kavrel tool %q" (UnknownToolName) when there is none, also when the
// filter hides the endpoint found.
platform::Result<ResolvedTool> resolveVisibleEndpoint(std::string_view name,
                                                      const std::vector<CatalogEndpoint>& endpoints,
                                                      const NameFilter& visible);
// The same with the names of `endpoints` already derived.
platform::Result<ResolvedTool> resolveVisibleEndpoint(std::string_view name,
                                                      const std::vector<CatalogEndpoint>& endpoints,
                                                      const ToolNames& names, const NameFilter& visible);

}  // namespace client
