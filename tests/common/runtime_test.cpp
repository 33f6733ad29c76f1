#include <gtest/gtest.h>

#include <sched.h>

#include <asio.hpp>
#include <future>
#include <thread>

#include "common/runtime.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;

// The worker count follows the CPU affinity mask (what `taskset -c 0` sets).
TEST(Runtime, OneWorkerPerUsableCpu) {
    std::size_t on_one_cpu = 0, workers = 0;
    std::thread pinned([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &set);
        if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
        on_one_cpu = usable_cpu_count();
        Runtime runtime;
        workers = runtime.worker_count();
    });
    pinned.join();
    EXPECT_EQ(on_one_cpu, 1u);
    EXPECT_EQ(workers, 1u);
    EXPECT_GE(usable_cpu_count(), 1u);
    EXPECT_LE(usable_cpu_count(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Runtime, RunBlockingResumesOnTheCallersLoop) {
    Runtime runtime(2, 4);
    runtime.start();
    std::promise<std::pair<int, bool>> done;
    asio::io_context& loop = runtime.worker(1);
    asio::co_spawn(
        loop,
        [&]() -> asio::awaitable<void> {
            int v = co_await run_blocking(runtime.blocking(), [] { return 41 + 1; });
            done.set_value({v, loop.get_executor().running_in_this_thread()});
        },
        asio::detached);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [value, on_loop] = f.get();
    EXPECT_EQ(value, 42);
    EXPECT_TRUE(on_loop);
}

// A task on one loop holding a socket of another loop: shutdown drops the
// task, which closes the socket (the peer sees the end of the stream), and
// no loop is destroyed while another still refers to it.
TEST(Runtime, ShutdownDropsTasksAndClosesTheirSockets) {
    asio::io_context test_loop;
    asio::ip::tcp::acceptor listener(test_loop, {asio::ip::address_v4::loopback(), 0});
    const auto target = listener.local_endpoint();

    std::promise<void> connected;
    {
        Runtime runtime(2, 1);
        runtime.start();
        asio::io_context& other = runtime.worker(0);
        asio::co_spawn(
            runtime.worker(1),
            [&]() -> asio::awaitable<void> {
                asio::ip::tcp::socket socket(other);
                co_await socket.async_connect(target, asio::use_awaitable);
                connected.set_value();
                asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
                co_await forever.async_wait(asio::use_awaitable);
            },
            asio::detached);

        asio::ip::tcp::socket peer(test_loop);
        listener.accept(peer);
        ASSERT_EQ(connected.get_future().wait_for(10s), std::future_status::ready);
        runtime.shutdown();

        // Bounded read: the socket must already be closed.
        timeval tv{10, 0};
        ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte;
        asio::error_code ec;
        peer.read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::eof);
    }
}


// Shutdown waits for a running blocking job (its result then reaches the
// stopped loop and is dropped with it) and drops the queued ones.
TEST(Runtime, ShutdownWaitsForRunningBlockingJobs) {
    Runtime runtime(1, 1);
    runtime.start();
    std::promise<void> started;
    std::atomic<bool> finished{false}, queued_ran{false};
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(
            runtime.worker(0),
            [&, i]() -> asio::awaitable<void> {
                co_await run_blocking(runtime.blocking(), [&, i] {
                    if (i == 1) {
                        queued_ran = true;
                        return 0;
                    }
                    started.set_value();
                    std::this_thread::sleep_for(200ms);  // a slow blocking call
                    finished = true;
                    return 1;
                });
            },
            asio::detached);
    }
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    runtime.shutdown();
    EXPECT_TRUE(finished);
    EXPECT_FALSE(queued_ran);  // one pool thread: the second job was still queued
    EXPECT_FALSE(runtime.abandoned_blocking_work());
}

}  // namespace
}  // namespace vellumgate
