#include <gtest/gtest.h>

#include <asio.hpp>

#include "common/wakeup.hpp"

namespace vellumgate {
namespace {

// The three orders a wake-up meets: notified before the wait, during it, and
// never (the loop goes away with the waiter parked; the sanitizer build's
// leak check catches a waiter that is not freed with it).
TEST(Wakeup, NotifiedBeforeDuringOrNever) {
    {
        asio::io_context loop;
        Wakeup wakeup;
        wakeup.notify();
        bool resumed = false;
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
            co_await wakeup.wait();
            resumed = true;
        }, asio::detached);
        loop.run_for(std::chrono::seconds(5));
        EXPECT_TRUE(resumed);
    }
    {
        asio::io_context loop;
        Wakeup wakeup;
        int resumed = 0;
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
            co_await wakeup.wait();
            ++resumed;
        }, asio::detached);
        loop.poll();  // parks the waiter
        EXPECT_EQ(resumed, 0);
        EXPECT_FALSE(wakeup.notified());
        wakeup.notify();
        wakeup.notify();  // once is enough; a second does nothing
        loop.run_for(std::chrono::seconds(5));
        EXPECT_EQ(resumed, 1);
        // Armed again, a new wait parks until the next notify.
        wakeup.reset();
        asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
            co_await wakeup.wait();
            ++resumed;
        }, asio::detached);
        loop.restart();
        loop.poll();
        EXPECT_EQ(resumed, 1);
        wakeup.notify();
        loop.run_for(std::chrono::seconds(5));
        EXPECT_EQ(resumed, 2);
    }
    {
        // As in a connection: the wake-up lives in the parked coroutine's frame.
        bool resumed = false;
        {
            asio::io_context loop;
            asio::co_spawn(loop, [&]() -> asio::awaitable<void> {
                Wakeup never;
                co_await never.wait();
                resumed = true;
            }, asio::detached);
            loop.poll();
        }
        EXPECT_FALSE(resumed);
    }
}

}  // namespace
}  // namespace vellumgate
