#include "cli/output.h"

#include <string>

#include "platform/text.h"

namespace cli {

platform::Result<void> writeBody(platform::Writer& out, std::string_view body, bool pretty) {
    std::string text;
    if (pretty) {
        if (auto indented = json::reindent(body)) text = std::move(*indented);
        else text = std::string(body);
    } else {
        text = std::string(body);
    }
    std::string line(platform::trimSpace(text));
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
