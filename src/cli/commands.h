// commands.h
// The commands that take arguments of their own.
#pragma once

#include <string>
#include <vector>

#include "client/api_client.h"
#include "base/error.h"
#include "base/io.h"

namespace cli {

using Args = std::vector<std::string>;

// kavrel call TOOL [--data JSON|@file|@-] [--query key=value] ...
platform::Result<void> runCall(const Args& args, client::APIClient& api, platform::Reader& in,
                               platform::Writer& out);
// kavrel session create [--amount N] [--show-token]
platform::Result<void> runSession(const Args& args, client::APIClient& api, platform::Writer& out,
                                  platform::Writer& err);
// kavrel config show | set-token
platform::Result<void> runConfig(const Args& args, client::APIClient& api, platform::Reader& in,
                                 platform::Writer& out, platform::Writer& err);
// kavrel usage [--since DATE] [--until DATE] [--by tool|day|host] [--format json|csv]
platform::Result<void> runUsage(const Args& args, client::APIClient& api, platform::Writer& out,
                                platform::Writer& err);
// kavrel pause [--reason TEXT]
platform::Result<void> runPause(const Args& args, client::APIClient& api, platform::Writer& err);
// kavrel policy show | history | set KEY VALUE | unset KEY
platform::Result<void> runPolicy(const Args& args, client::APIClient& api, platform::Writer& out,
                                 platform::Writer& err);
// The "policy" member of config show: for each policy key its environment's
// value, the ledger's and the effective one (the ledger's side and the
// effective value left out, and why written to `err`, when the ledger cannot
// be read).
platform::Result<void> writePolicyView(json::Writer& w, client::APIClient& api, platform::Writer& err);
// kavrel tools search QUERY [--limit N]: the tools of the catalog that best
// match QUERY, as kavrel_search_tools ranks them (mcp/discover.h), one line each.
platform::Result<void> runTools(const Args& args, client::APIClient& api, platform::Writer& out);
// kavrel resume
platform::Result<void> runResume(const Args& args, client::APIClient& api, platform::Writer& err);

}  // namespace cli
