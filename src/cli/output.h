// output.h
// The two ways the command line prints a result.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "json/json.h"

namespace cli {

// Prints a response body and a newline. With `pretty`, a body that is one valid
// JSON value is re-indented by two spaces without re-encoding (keys keep their
// order, strings and numbers their text); anything else is printed as it is.
// Surrounding white space is removed. The pretty form is written in pieces as
// it is produced (memory stays a small multiple of the body, however deep it
// nests); whether the body is JSON is settled before anything is written.
// Returns the first write's error.
platform::Result<void> writeBody(platform::Writer& out, std::string_view body, bool pretty);

// Prints a value as two-space-indented JSON (maps with sorted keys, <, > and &
// unescaped) and a newline. `emit` writes the value into the writer.
platform::Result<void> writeJSON(platform::Writer& out,
                                 const std::function<void(json::Writer&)>& emit);
platform::Result<void> writeJSON(platform::Writer& out, const json::Value& value);

}  // namespace cli
