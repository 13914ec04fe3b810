// result.h: the error value and the result type returned across the host's
// boundary. Plain values, usable on any thread; no platform types.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kmr::host {

// A failure described in one line of text, e.g. "menu item id is empty".
struct Error {
    std::string message;
};

// Either a value or an Error. Small stand-in for std::expected (C++23).
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Expected(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Precondition: has_value().
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }

    // Precondition: !has_value().
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// Success without a value, or an Error.
using Status = Expected<std::monostate>;
inline Status ok() { return std::monostate{}; }

}  // namespace kmr::host
