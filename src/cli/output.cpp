#include "cli/output.h"

#include <string>

#include "base/text.h"

namespace cli {

platform::Result<void> writeBody(platform::Writer& out, std::string_view body, bool pretty) {
    // Re-indenting can multiply the size many times over (two spaces per level
    // on every line), so the pretty form is written as it is produced. Whether
    // the body is JSON is settled first, so that a body printed as it is never
    // follows part of a pretty one. The pretty form starts and ends with a
    // token: there is no white space to trim.
    if (pretty && json::valid(body)) {
        return json::reindentTo(body, "\n", [&out](std::string_view piece) { return out.write(piece); });
    }
    std::string line(platform::trimSpace(body));
    line += '\n';
    return out.write(line);
}

platform::Result<void> writeJSON(platform::Writer& out,
                                 const std::function<void(json::Writer&)>& emit) {
    json::Writer w({.indent = true, .escapeHTML = false});
    emit(w);
    std::string text = w.take();
    text += '\n';
    return out.write(text);
}

platform::Result<void> writeJSON(platform::Writer& out, const json::Value& value) {
    return writeJSON(out, [&](json::Writer& w) { w.value(value); });
}

}  // namespace cli
