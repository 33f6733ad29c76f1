// Error values with a context chain, and Result<T> to carry them.
//
// An Error is a list of messages, outermost context first. Code that adds
// meaning while an error travels up wraps it with `context`. Two renderings:
// `alternate()` for log lines ("outer: cause: inner cause") and
// `fatal_report()` for the start-up failure on standard error.
#pragma once

#include <cassert>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumgate {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An error from the operating system or a library error code.
    static Error from(const std::error_code& ec) { return Error(ec.message()); }

    // Wraps this error under a new outermost message.
    Error context(std::string message) && {
        chain_.insert(chain_.begin(), std::move(message));
        return std::move(*this);
    }
    Error context(std::string message) const& {
        Error copy = *this;
        return std::move(copy).context(std::move(message));
    }

    // Empty for a default-constructed error.
    const std::string& message() const {
        static const std::string empty;
        return chain_.empty() ? empty : chain_.front();
    }
    // Messages below the outermost one, outermost first.
    std::vector<std::string> causes() const {
        if (chain_.empty()) return {};
        return {chain_.begin() + 1, chain_.end()};
    }
    const std::vector<std::string>& chain() const { return chain_; }

    // "outer: cause: inner cause"
    std::string alternate() const;
    // "Error: outer\n\nCaused by:\n    cause\n" (numbered when several causes).
    std::string fatal_report() const;

private:
    std::vector<std::string> chain_;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    Error& error() & { assert(!ok()); return std::get<1>(v_); }
    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

struct Ok {};

// Result of an operation with no value: `Status s = Ok{};` or an Error.
using Status = Result<Ok>;

}  // namespace vellumgate
