// An operation raced against a deadline: the one way a coroutine bounds a
// read or a receive in time.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include <optional>
#include <utility>

#include "common/io.hpp"

namespace vellumgate {

// Awaits `op` unless `timer` (already set to the deadline) fires first: the
// operation's result, or nothing once the deadline has passed, in which case
// the operation has been cancelled. Create `op` with `use_nothrow`.
template <class T>
asio::awaitable<std::optional<T>> before_deadline(asio::awaitable<T> op, asio::steady_timer& timer) {
    using namespace asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || timer.async_wait(use_nothrow));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

}  // namespace vellumgate
