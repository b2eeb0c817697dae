// tool_names.h
// The names agent hosts know catalog tools by. Model APIs accept only names of 1
// to 64 characters from [A-Za-z0-9_-]; a catalog of nested paths, or of several
// methods on one path, gives names outside that (kavrel_/threads/{id}) or shared
// by two tools. Every catalog tool therefore has one safe name, derived from the
// whole catalog by one fixed rule, the same on every machine and in every run;
// the MCP tool list shows it, and every caller (MCP, the command line) accepts it
// beside the spellings resolveEndpoint has always accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "client/catalog.h"
#include "client/name_filter.h"

namespace client {

inline constexpr size_t kMaxToolNameBytes = 64;

// The built-in tools of the MCP server; no catalog tool is given these names.
inline constexpr std::string_view kBuiltinToolNames[] = {"kavrel_balance", "kavrel_usage"};

// Whether `name` matches ^[A-Za-z0-9_-]{1,64}$.
bool isSafeToolName(std::string_view name);

// One safe name per endpoint, in catalog order; none equals another, a built-in
// name or another endpoint's toolName, also without regard to ASCII case:
//  1. toolName(ep) stays byte for byte when it is safe and no other endpoint's
//     toolName, and no built-in name, equals it without regard to ASCII case.
//  2. Any other: "kavrel", then "_" and the short path (toolName's, "-" already
//     "_") with each run of other characters than [A-Za-z0-9_] written "_" and
//     underscores at both ends dropped (left out when that leaves nothing), then,
//     when another endpoint has the same toolName (without regard to ASCII case:
//     two methods on one path), "_" and the method in lower case, cleaned the
//     same way.
//  3. A name of step 2 that is longer than 64 bytes, or equal without regard to
//     ASCII case to any endpoint's toolName, to a built-in name or to another name
//     of step 2, keeps its first 55 bytes and gets "_" and the first 8 hex digits
//     of the 64-bit FNV-1a of "METHOD path" (method upper-cased, path as the
//     catalog has it).
//  4. Should a name of step 3 still equal any of those or an earlier one (in
//     practice only identical endpoints do), it ends in "_2", "_3", ..., the first
//     that is free, cut to leave room; earlier means in catalog order.
// So a name that reached an endpoint before still reaches the same one: no safe
// name is a spelling of another endpoint.
std::vector<std::string> safeToolNames(const std::vector<CatalogEndpoint>& endpoints);

// The index of the endpoint `name` calls: the endpoint whose safe name it is
// exactly, else the first endpoint resolveEndpoint's spellings reach. `names` is
// safeToolNames(endpoints).
std::optional<size_t> findEndpoint(std::string_view name, const std::vector<CatalogEndpoint>& endpoints,
                                   const std::vector<std::string>& names);

// Whether `visible` lets a host see and call the endpoint whose safe name is
// `safeName`: the filter is applied to both the safe name and toolName(ep), so a
// pattern written for either spelling includes it and one written for either
// excludes it.
bool toolVisible(const NameFilter& visible, std::string_view safeName, const CatalogEndpoint& ep);

// The endpoint `name` calls among those `visible` allows; "unknown Kavrel tool %q"
// when there is none, also when the filter hides the endpoint found.
platform::Result<CatalogEndpoint> resolveVisibleEndpoint(std::string_view name,
                                                         const std::vector<CatalogEndpoint>& endpoints,
                                                         const NameFilter& visible);

}  // namespace client
