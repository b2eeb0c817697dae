#include "base/error.h"

#include <cstring>
#include <system_error>

namespace platform {

Error systemError(std::string_view op, std::string_view path, int err) {
    std::string msg(op);
    if (!path.empty()) {
        msg += ' ';
        msg += path;
    }
    msg += ": ";
    msg += std::generic_category().message(err);
    return Error(std::move(msg));
}

}  // namespace platform
