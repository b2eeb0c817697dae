// expected.h
// std::expected where the standard library offers it. clang 14 (used for the
// libFuzzer builds) cannot compile libstdc++ 12's <expected>, so for that compiler
// alone a minimal stand-in with the subset this project uses is supplied:
// construction, has_value, operator bool, *, ->, value(), error(), value_or().
#pragma once

#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
public:
    constexpr explicit unexpected(const E& e) : e_(e) {}
    constexpr explicit unexpected(E&& e) : e_(std::move(e)) {}
    constexpr const E& error() const& { return e_; }
    constexpr E& error() & { return e_; }
    constexpr E&& error() && { return std::move(e_); }

private:
    E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    template <class U = T>
        requires(std::is_constructible_v<T, U &&> &&
                 !std::is_same_v<std::remove_cvref_t<U>, expected> &&
                 !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)
    // NOLINTNEXTLINE(bugprone-forwarding-reference-overload): the requires clause rules out expected; clang-tidy 14 reads only enable_if
    expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error())) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() & { return std::get<0>(v_); }
    const T& operator*() const& { return std::get<0>(v_); }
    T&& operator*() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& value() & { check(); return std::get<0>(v_); }
    const T& value() const& { check(); return std::get<0>(v_); }
    T&& value() && { check(); return std::get<0>(std::move(v_)); }
    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    T value_or(U&& d) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(d)); }

private:
    void check() const { if (!has_value()) std::abort(); }
    std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;
    expected() = default;
    template <class G>
    expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
    template <class G>
    expected(unexpected<G>&& u) : e_(std::move(u.error())), ok_(false) {}
    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void operator*() const {}
    void value() const { if (!ok_) std::abort(); }
    E& error() & { return e_; }
    const E& error() const& { return e_; }
    E&& error() && { return std::move(e_); }

private:
    E e_{};
    bool ok_ = true;
};

}  // namespace std
#endif
