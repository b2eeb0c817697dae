// error.h
// Error values. An Error carries its own words, an optional wrapped cause and an
// optional typed payload. The text of a wrapping error is its own words, ": ", then
// the cause's text. A caller finds a payload anywhere in the chain with find<P>().
#pragma once

#include <any>
#include "base/expected.h"
#include <memory>
#include <string>
#include <utility>

namespace platform {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : own_(std::move(message)) {}

    // An error whose words are `context` and whose cause is `cause`.
    static Error wrap(std::string context, Error cause) {
        Error e(std::move(context));
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    // An error with a typed payload (for example a service status) that callers
    // can find with find<P>() anywhere in a chain that wraps it.
    template <class P>
    static Error withPayload(std::string message, P payload) {
        Error e(std::move(message));
        e.payload_ = std::make_shared<const std::any>(std::move(payload));
        return e;
    }

    // The whole chain's text.
    std::string message() const {
        if (!cause_) return own_;
        return own_ + ": " + cause_->message();
    }
    const Error* cause() const { return cause_.get(); }

    template <class P>
    const P* find() const {
        for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
            if (e->payload_) {
                if (const P* p = std::any_cast<P>(e->payload_.get())) return p;
            }
        }
        return nullptr;
    }

private:
    std::string own_;
    std::shared_ptr<const Error> cause_;
    std::shared_ptr<const std::any> payload_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> failWrap(std::string context, Error cause) {
    return std::unexpected(Error::wrap(std::move(context), std::move(cause)));
}

// An error from errno, in the platform's wording: "<op> <path>: <strerror>".
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace platform
