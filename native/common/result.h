// result.h: the native side's one result type: a value, or the error that
// says why there is none. Returned across every boundary of the engine, the
// shell and the host. Plain values, usable on any thread; no platform types.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kmr {

// A failure described in one line of text, e.g. "menu item id is empty".
struct Error {
    std::string message;
};

// Either a value or an error; a small stand-in for std::expected (C++23).
// The error is an Error unless callers branch on more than its text (the
// engine's IoError carries a kind, the page commands' CommandError too).
template <class T, class E = Error>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Precondition: has_value().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Precondition: !has_value().
    const E& error() const { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

// Success without a value, or an Error.
using Status = Expected<std::monostate>;

// The success of a Status (or of any Expected<std::monostate, E>).
inline std::monostate ok() { return {}; }

}  // namespace kmr
