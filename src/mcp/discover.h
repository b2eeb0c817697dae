// discover.h
// Discover mode: for a catalog larger than a host's tool list should be,
// tools/list offers the built-in tools and three tools that reach the rest on
// demand:
//   kavrel_search_tools  {query, limit?, cursor?}: the best matching tools
//                        (tool_search.h), each with its name, title, first line
//                        of description, method, price and score; an empty
//                        query lists the tools in catalog order, a page at a time
//   kavrel_describe_tool {name}: the tool as tools/list would give it in the
//                        session's version, with its price and annotations
//   kavrel_call_tool     {name, arguments}: the tool called exactly as tools/call
//                        calls it (methods.h runs it through the same mcpCall)
// Only the tools the filter (KAVREL_MCP_TOOLS) lets the host see are found,
// described or called. The mode (KAVREL_MCP_TOOL_MODE) is decided on the tool
// list of the moment: auto discovers when it holds more than
// KAVREL_MCP_MAX_TOOLS tools.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "client/config.h"
#include "json/json.h"
#include "mcp/tools.h"
#include "mcp/versions.h"

namespace mcp {

inline constexpr std::string_view kSearchToolsName = "kavrel_search_tools";
inline constexpr std::string_view kDescribeToolName = "kavrel_describe_tool";
inline constexpr std::string_view kCallToolName = "kavrel_call_tool";
inline constexpr size_t kDefaultSearchLimit = 10;
inline constexpr size_t kMaxSearchLimit = 50;

bool isDiscoverTool(std::string_view name);

// Whether `set` is offered in discover mode under `cfg`.
bool discovering(const client::Config& cfg, const ToolSet& set);

// The result of tools/list in discover mode: the built-in tools of `set`, then
// the three tools above, in `form`. kavrel_call_tool's annotations are those of
// the most dangerous tool it reaches (read-only only when all are, destructive
// when any is, and so on).
std::string discoverToolList(const ToolSet& set, ToolListForm form);

// A cursor of `set` at `offset`, and the offset a cursor stands for; nothing
// for text that is no cursor of this very list.
std::string listCursor(const ToolSet& set, size_t offset);
std::optional<size_t> cursorOffset(const ToolSet& set, std::string_view cursor);

// The answer of kavrel_search_tools to `arguments`, as the value to return to
// the host. Errors (a tool error to the host): "query must be a string", "limit
// must be an integer from 1 to 50", "invalid cursor".
platform::Result<json::Value> searchTools(const ToolSet& set, const std::optional<json::Object>& arguments);

// The answer of kavrel_describe_tool; "unknown Kavrel tool %q" for a name that
// is none of the visible tools.
platform::Result<json::Value> describeTool(const ToolSet& set, const std::optional<json::Object>& arguments,
                                           ToolListForm form);

// The tool and arguments kavrel_call_tool's `arguments` name; fails with "name
// must be a non-empty string" or "arguments must be an object". The name is
// resolved as tools/call resolves it, except that the three tools above are not
// reached again: their names go to the catalog like any other.
struct CallTarget {
    std::string name;
    std::optional<json::Object> arguments;
};
platform::Result<CallTarget> callTarget(const std::optional<json::Object>& arguments);

// What `kavrel tools search` prints for a person: one line per tool, its rank,
// score, name, price, method and first line of description.
std::string searchReport(const ToolSet& set, std::string_view query, size_t limit);

}  // namespace mcp
