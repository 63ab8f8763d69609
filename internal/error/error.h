#pragma once

// The project's one failure type and the result of anything that can fail.
// Failures travel as values: nothing in the agent throws across a module
// boundary, and a caller reads a result the way it reads a sentence,
// `if (!sent)` meaning "if it was not sent".

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace qelva {

// The text that a log line or a client eventually sees.
struct Error {
    std::string text;
    // The host's error number behind the text, where one is (a socket that
    // could not listen); 0 otherwise. A Windows service reports it to its
    // manager, whose event then names the cause.
    int systemCode = 0;
};

// A value, or why there is none. True when it holds the value; error() and
// value() may be asked only of the side it holds.
template <class T = void>
class [[nodiscard]] Result {
public:
    Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : held_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return held_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & {
        assert(ok());
        return *std::get_if<0>(&held_);
    }
    const T& value() const& {
        assert(ok());
        return *std::get_if<0>(&held_);
    }
    T&& value() && {
        assert(ok());
        return std::move(*std::get_if<0>(&held_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(!ok());
        return *std::get_if<1>(&held_);
    }
    Error&& error() && {
        assert(!ok());
        return std::move(*std::get_if<1>(&held_));
    }

private:
    std::variant<T, Error> held_;
};

// Done, or why not. Made done by default: `return {};`.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const noexcept { return !error_; }
    explicit operator bool() const noexcept { return ok(); }

    const Error& error() const& {
        assert(!ok());
        return *error_;
    }
    Error&& error() && {
        assert(!ok());
        return std::move(*error_);
    }

private:
    std::optional<Error> error_;
};

}  // namespace qelva
