// The RSP exchange against an in-test UDP peer with fault knobs. Each
// behaviour runs through both forms: the asynchronous operation on a loop
// thread and the blocking wrapper.
#include "remote_key/exchange.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "common/log.hpp"
#include "support/rsp_peer.hpp"

namespace vellumgate {
namespace {

using namespace std::chrono_literals;
using testing::bytes_of;
using testing::reply_to;
using testing::RspPeer;
using History = std::vector<rsp::Bytes>;

// The parameter of ExchangeTest: each TEST_P below runs once with either value.
enum class Form { Blocking, Async };

// An exchange started on `executor`, with the handle a caller keeps to
// cancel it: what the sign path does with the coroutine.
class PendingExchange {
public:
    explicit PendingExchange(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // From any thread: the cancellation is emitted on the exchange's loop.
    void cancel() {
        // The weak pointer is locked on the calling thread, and the posted handler then holds the
        // signal until it has run. Once the exchange has completed there is no signal left to
        // lock, and the handler does nothing.
        asio::post(executor_, [self = self_.lock()] {
            if (self) self->emit(asio::cancellation_type::terminal);
        });
    }
    // Weak, so that a caller keeping this handle doesn't prolong the signal's life; the completion
    // handler in start_exchange owns it.
    std::weak_ptr<asio::cancellation_signal> self_;

private:
    asio::any_io_executor executor_;
};

// Takes its arguments by value because the coroutine outlives the call that starts it. References
// to the caller's variables could dangle by the time it resumes.
asio::awaitable<void> exchange_then(std::function<void(Result<RspResponse>)> done,
                                    std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                    std::uint8_t algorithm, rsp::Bytes payload, std::size_t capacity) {
    done(co_await async_exchange(std::move(cfg), flags, algorithm, std::move(payload), capacity));
}

// Spawns the exchange on the executor and returns at once with a handle for cancelling. The result
// reaches the caller only through done; dropping the handle does not stop the exchange.
std::shared_ptr<PendingExchange> start_exchange(asio::any_io_executor executor,
                                                std::shared_ptr<const RemoteKeyConfig> cfg, std::uint8_t flags,
                                                std::uint8_t algorithm, rsp::Bytes payload, std::size_t capacity,
                                                std::function<void(Result<RspResponse>)> done) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    auto pending = std::make_shared<PendingExchange>(executor);
    pending->self_ = signal;
    // Binding the slot is what lets an emitted signal reach the coroutine. The handler captures
    // the signal so that it lives as long as the exchange, since the local pointer goes away on
    // return.
    asio::co_spawn(executor, exchange_then(std::move(done), std::move(cfg), flags, algorithm, std::move(payload), capacity),
                   asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr e) {
                       // An exception that escapes the coroutine is thrown again here and leaves
                       // through the io_context's run call, so it isn't lost.
                       if (e) std::rethrow_exception(e);
                   }));
    return pending;
}

struct Outcome {
    // Empty when the exchange did not finish within the wait in run_async.
    std::optional<Result<RspResponse>> result;
    int callbacks = 0;
    bool on_loop_thread = false;
};

// Runs one exchange on a loop in a thread of its own, waits for the result, then drains and joins
// the loop. Counting the callbacks after the join also catches one that comes late.
Outcome run_async(const RemoteKeyConfig& cfg, std::uint8_t flags, std::uint8_t algorithm, const rsp::Bytes& payload,
                  std::size_t capacity) {
    asio::io_context io;
    // Keeps run() from returning for lack of work before the exchange has been spawned.
    auto guard = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    std::promise<Result<RspResponse>> promise;
    std::atomic<int> calls{0};
    // Needs no lock: the callback writes it on the loop thread, and it is read only after the
    // join.
    std::thread::id callback_thread;
    start_exchange(io.get_executor(), std::make_shared<const RemoteKeyConfig>(cfg), flags, algorithm, payload,
                   capacity, [&](Result<RspResponse> r) {
                       callback_thread = std::this_thread::get_id();
                       // Only the first call may set the promise, as a second set_value would
                       // throw. Further calls are just counted, for the caller to check.
                       if (calls++ == 0) promise.set_value(std::move(r));
                   });
    auto future = promise.get_future();
    bool ready = future.wait_for(60s) == std::future_status::ready;
    // Without the guard, run() returns as soon as the exchange has no work left. An exchange that
    // is still stuck after the wait would keep it busy, so the loop is then stopped outright.
    guard.reset();
    if (!ready) io.stop();
    // Must be read before the join, because a joined thread object no longer has the thread's id.
    std::thread::id loop_id = loop.get_id();
    loop.join();  // the loop drains: anything still pending would run now
    Outcome out;
    if (ready) out.result.emplace(future.get());
    out.callbacks = calls;
    out.on_loop_thread = callback_thread == loop_id;
    return out;
}

class ExchangeTest : public ::testing::TestWithParam<Form> {
protected:
    void SetUp() override {
        // The recovery and silence tests search the captured output for DEBUG lines, so that level
        // has to be on.
        log::Filter filter;
        ASSERT_TRUE(log::Filter::parse("debug", filter));
        log::init(filter, false);
    }

    // The certificate id and token are fixed values that the first test looks for in the datagram
    // the peer received.
    static RemoteKeyConfig config(asio::ip::udp::endpoint signer, std::chrono::milliseconds timeout,
                                  std::uint32_t retries) {
        RemoteKeyConfig cfg;
        cfg.signer_addr = signer;
        cfg.timeout = timeout;
        cfg.retries = retries;
        cfg.certificate_id = 0x1122334455667788;
        cfg.token = bytes_of("tok");
        return cfg;
    }

    // Runs one exchange in the form under test.
    Result<RspResponse> run(const RemoteKeyConfig& cfg, const rsp::Bytes& payload = bytes_of("to-sign"),
                            std::size_t capacity = SIGN_REPLY_CAPACITY, std::uint8_t flags = 0,
                            std::uint8_t algorithm = 1) {
        if (GetParam() == Form::Blocking) return exchange(cfg, flags, algorithm, payload, capacity);
        Outcome out = run_async(cfg, flags, algorithm, payload, capacity);
        // The asynchronous form has two promises of its own, checked on each run: one callback,
        // made on the loop's thread.
        EXPECT_EQ(out.callbacks, 1);
        EXPECT_TRUE(out.on_loop_thread);
        if (!out.result) return Error("async exchange did not complete");
        return std::move(*out.result);
    }
};

std::string form_name(const ::testing::TestParamInfo<Form>& info) {
    return info.param == Form::Blocking ? "Blocking" : "Async";
}

INSTANTIATE_TEST_SUITE_P(Forms, ExchangeTest, ::testing::Values(Form::Blocking, Form::Async), form_name);

TEST_P(ExchangeTest, SendsTheRequestAndReturnsTheMatchingReply) {
    // A peer script receives all datagrams seen so far, the newest last, and returns the datagrams
    // to send back. An empty list means silence.
    RspPeer peer([](const History& h) { return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("sig"))}; });
    auto cfg = config(peer.endpoint(), 5s, 0);
    auto r = run(cfg, bytes_of("to-sign"), SIGN_REPLY_CAPACITY, 0x00, 7);
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->payload, bytes_of("sig"));
    EXPECT_EQ(r->flags, rsp::flag::RESPONSE);

    auto sent = peer.received();
    ASSERT_EQ(sent.size(), 1u);
    auto req = std::get<rsp::RspMessage>(rsp::decode_message(sent[0]));
    EXPECT_EQ(req.flags, 0x00);
    EXPECT_EQ(req.algorithm, 7);
    EXPECT_EQ(req.certificate_id, 0x1122334455667788u);
    EXPECT_EQ(req.token, bytes_of("tok"));
    EXPECT_EQ(req.payload, bytes_of("to-sign"));
    // The exchange chooses the request id itself, so the test can only compare the id that was
    // sent with the id that came back.
    EXPECT_EQ(req.request_id, r->request_id);
    EXPECT_EQ(sent[0][3], 0) << "reserved byte";

    // A second exchange draws its own request id.
    auto again = run(cfg);
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again->request_id, r->request_id);
}

TEST_P(ExchangeTest, IPv6SignerIsReached) {
    // Optional, so the peer can be built inside the try block and still be used after it. The
    // constructor throws when there is no IPv6 loopback, and the test is then skipped.
    std::optional<RspPeer> peer;
    try {
        peer.emplace([](const History& h) { return History{reply_to(h.back(), rsp::flag::RESPONSE, bytes_of("v6"))}; },
                     true);
    } catch (const std::exception&) {
        GTEST_SKIP() << "no IPv6 loopback";
    }
    auto r = run(config(peer->endpoint(), 5s, 0));
    ASSERT_TRUE(r.ok()) << r.error().alternate();
    EXPECT_EQ(r->payload, bytes_of("v6"));
}

// Faults after which a valid reply still gets through.
struct RecoveryCase {
    const char* name;
    std::uint32_t retries;
    std::chrono::milliseconds timeout;
    std::function<History(const History&)> script;
    // A lower bound only, since a slow machine may let another attempt time out before the reply
    // is handled.
    std::size_t min_datagrams;   // transmissions the peer must have seen
    const char* log_expected;    // a DEBUG line the exchange must have written, or null
};

// Builds an answer that decodes but that the exchange should pass over: a delta other than 0 gives
// a foreign request id, while delta 0 keeps the id so that only the flags are wrong.
rsp::Bytes with_id(const rsp::Bytes& request, std::uint64_t delta, std::uint8_t flags, std::string_view payload) {
    auto m = std::get<rsp::RspMessage>(rsp::decode_message(request));
    m.request_id += delta;
    m.flags = flags;
    m.token.clear();
    m.payload = bytes_of(payload);
    return std::get<rsp::Bytes>(rsp::encode_message(m));
}

TEST_P(ExchangeTest, RecoversFromFaults) {
    const rsp::Bytes good = bytes_of("good");
    auto ok_reply = [&](const rsp::Bytes& req) { return reply_to(req, rsp::flag::RESPONSE, good); };
    // Rows that lose a datagram get 20 retries of 100ms, which leaves a slow machine about two
    // seconds. Rows with no retries prove that a bad datagram doesn't end the attempt, because
    // there is no second one to save them. The late reply answers h[0] during the second attempt
    // and is still accepted, as retransmissions carry the same id.
    const RecoveryCase cases[] = {
        {"first datagram lost", 20, 100ms,
         [&](const History& h) { return h.size() == 1 ? History{} : History{ok_reply(h.back())}; }, 2, nullptr},
        {"late reply to the first transmission, during the second attempt", 20, 100ms,
         [&](const History& h) { return h.size() == 2 ? History{ok_reply(h[0])} : History{}; }, 2,
         "RSP request timed out attempt=1"},
        // retries 0: everything below happens within a single attempt.
        {"wrong id then right id", 0, 10000ms,
         [&](const History& h) { return History{with_id(h.back(), 1, rsp::flag::RESPONSE, "bad"), ok_reply(h.back())}; },
         1, nullptr},
        {"garbage then reply", 0, 10000ms,
         [&](const History& h) {
             // A correct reply in all but its version byte, so only the version check can turn it
             // away.
             rsp::Bytes bad_version = ok_reply(h.back());
             bad_version[0] = 2;
             return History{bytes_of("junk!"), bad_version, ok_reply(h.back())};
         },
         1, "ignoring undecodable RSP datagram: datagram too short: 5 bytes"},
        {"echo of the request then reply", 0, 10000ms, [&](const History& h) { return History{h.back(), ok_reply(h.back())}; },
         1, nullptr},
        // A timeout too large for the monotonic clock: no deadline at all.
        {"no deadline, garbage then reply", 0, std::chrono::milliseconds::max(),
         [&](const History& h) { return History{bytes_of("?"), ok_reply(h.back())}; }, 1,
         "ignoring undecodable RSP datagram: datagram too short: 1 bytes"},
        {"right id without RESPONSE then reply", 0, 10000ms,
         [&](const History& h) { return History{with_id(h.back(), 0, rsp::flag::ERROR, "no"), ok_reply(h.back())}; },
         1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new peer for each case, so the history its script sees and the datagram count both
        // start from nothing.
        RspPeer peer(c.script);
        ::testing::internal::CaptureStdout();
        auto r = run(config(peer.endpoint(), c.timeout, c.retries));
        // The capture ends before the first assertion, so a failure that leaves the test doesn't
        // leave stdout captured.
        std::string logged = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(r.ok()) << r.error().alternate();
        EXPECT_EQ(r->payload, good);
        auto sent = peer.received();
        ASSERT_GE(sent.size(), c.min_datagrams);
        // Being identical includes the request id, which is what lets a reply to any attempt
        // answer the exchange.
        for (const auto& d : sent) EXPECT_EQ(d, sent[0]) << "retransmissions must be identical";
        if (c.log_expected) {
            EXPECT_NE(logged.find(c.log_expected), std::string::npos) << logged;
        }
    }
}

// Situations that use up every attempt.
struct SilenceCase {
    const char* name;
    std::uint32_t retries;
    std::chrono::milliseconds timeout;
    std::function<History(const History&)> script;
    // Size of the receive space for a reply; whatever lies beyond it is cut off.
    std::size_t capacity;
    const char* message_tail;  // after "no response from signer <addr> "
    const char* log_expected;
};

TEST_P(ExchangeTest, FailsWithNoResponseAfterAllAttempts) {
    // The payload alone fills the capacity, so header and payload come to 24 + 4096 = 4120 bytes
    // and the datagram is cut to 4096. Its lengths then no longer add up, and it is ignored like
    // any other undecodable datagram until the attempt times out.
    auto oversized = [](const History& h) {
        return History{reply_to(h.back(), rsp::flag::RESPONSE, rsp::Bytes(SIGN_REPLY_CAPACITY, 0xAB))};
    };
    // The number of attempts is the retries plus one, so 2 retries are reported as 3 attempts. A
    // zero timeout still sends once per attempt, and its duration is printed as 0ns.
    const SilenceCase cases[] = {
        {"silent, retries 0", 0, 50ms, [](const History&) { return History{}; }, SIGN_REPLY_CAPACITY,
         "after 1 attempt(s) of 50ms", "RSP request timed out attempt=1 signer=127.0.0.1:"},
        {"silent, retries 2", 2, 50ms, [](const History&) { return History{}; }, SIGN_REPLY_CAPACITY,
         "after 3 attempt(s) of 50ms", "RSP request timed out attempt=3 signer=127.0.0.1:"},
        {"zero timeout", 2, 0ms, [](const History&) { return History{}; }, SIGN_REPLY_CAPACITY,
         "after 3 attempt(s) of 0ns", "attempt=3"},
        {"only an echo", 1, 50ms, [](const History& h) { return History{h.back()}; }, SIGN_REPLY_CAPACITY,
         "after 2 attempt(s) of 50ms", nullptr},
        {"only wrong ids", 1, 50ms,
         [](const History& h) { return History{with_id(h.back(), 7, rsp::flag::RESPONSE, "x")}; },
         SIGN_REPLY_CAPACITY, "after 2 attempt(s) of 50ms", nullptr},
        {"reply longer than the capacity is cut", 0, 300ms, oversized, SIGN_REPLY_CAPACITY,
         "after 1 attempt(s) of 300ms",
         "ignoring undecodable RSP datagram: length mismatch: header implies 4120 bytes, got 4096"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RspPeer peer(c.script);
        auto cfg = config(peer.endpoint(), c.timeout, c.retries);
        ::testing::internal::CaptureStdout();
        auto r = run(cfg, bytes_of("to-sign"), c.capacity);
        std::string logged = ::testing::internal::GetCapturedStdout();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().alternate(),
                  fmt::format("no response from signer {} {}", format_endpoint(cfg.signer_addr), c.message_tail));
        // Waits instead of counting at once, because the exchange may finish before the peer's
        // side has read the last datagram, above all with a zero timeout.
        EXPECT_TRUE(peer.wait_for(c.retries + 1)) << "one transmission per attempt";
        if (c.log_expected) {
            EXPECT_NE(logged.find(c.log_expected), std::string::npos) << logged;
        }
    }
}

// A datagram to a closed loopback port is refused at once, which a UDP socket can report as an
// error on a later call. Two attempts of 150ms must nevertheless take at least 300ms, since the
// signer might come up in between.
TEST_P(ExchangeTest, ClosedPortWaitsEveryAttemptOut) {
    auto cfg = config(testing::closed_udp_port(), 150ms, 1);
    auto start = std::chrono::steady_clock::now();
    auto r = run(cfg);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), fmt::format("no response from signer {} after 2 attempt(s) of 150ms",
                                                 format_endpoint(cfg.signer_addr)));
    // Refusals must not end an attempt early.
    EXPECT_GE(waited, 300ms);
}

TEST_P(ExchangeTest, ZeroTimeoutAgainstClosedPortStillReportsNoResponse) {
    // Each refusal arrives after the attempt has ended; the next send must
    // not fail because of it.
    auto cfg = config(testing::closed_udp_port(), 0ms, 5);
    auto r = run(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), fmt::format("no response from signer {} after 6 attempt(s) of 0ns",
                                                 format_endpoint(cfg.signer_addr)));
}

// A plain socket that nobody reads: after a failed exchange, anything sent
// would already sit in its queue (loopback delivery happens inside send).
struct Sink {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Port 0 asks the system for a free port. The constructor then reads the bound address back
    // into this endpoint, so it names the real port.
    asio::ip::udp::endpoint ep{asio::ip::make_address("127.0.0.1"), 0};
    Sink() {
        ::bind(fd, ep.data(), static_cast<socklen_t>(ep.size()));
        // getsockname needs to be told how much room there is, so this starts as the endpoint's
        // full capacity and not its current size.
        socklen_t len = static_cast<socklen_t>(ep.capacity());
        ::getsockname(fd, ep.data(), &len);
    }
    ~Sink() { ::close(fd); }
    bool empty() const {
        char b;
        // Doesn't block: an empty queue makes recv return -1. A waiting datagram, even one of
        // length zero, gives 0 or more and is consumed by the check.
        return ::recv(fd, &b, 1, MSG_DONTWAIT) < 0;
    }
};

TEST_P(ExchangeTest, EncodingAndSendFailuresEndTheExchange) {
    Sink sink;
    auto cfg = config(sink.ep, 5s, 3);
    // One byte more than a 16-bit length can hold, so encoding fails before there is anything to
    // send.
    cfg.token.assign(65536, 'x');
    auto r = run(cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().alternate(), "encode RSP request: variable field too long: 65536 bytes");
    EXPECT_TRUE(sink.empty()) << "nothing may be sent";

    // Encodes (both fields fit) but is larger than a UDP datagram.
    cfg.token.assign(65535, 'x');
    // Each field just fits its length, but the message comes to 24 + 65535 + 65535 = 131094 bytes,
    // so it encodes and then fails in the send.
    r = run(cfg, rsp::Bytes(65535, 'y'));
    ASSERT_FALSE(r.ok());
    // Compares only the outermost message. The second entry in the chain is the underlying cause,
    // whose text is left unchecked here.
    EXPECT_EQ(r.error().message(), "send RSP request");
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_TRUE(sink.empty());
}

// Asynchronous form only.
class AsyncExchangeTest : public ::testing::Test {};

// With a silent peer and no deadline, nothing but the cancellation can end this exchange, so a
// result within ten seconds shows that it worked.
TEST_F(AsyncExchangeTest, CancelCompletesAtOnceAndOnlyOnce) {
    RspPeer peer([](const History&) { return History{}; });
    RemoteKeyConfig cfg;
    cfg.signer_addr = peer.endpoint();
    cfg.timeout = std::chrono::milliseconds::max();  // waits without deadline
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::thread loop([&io] { io.run(); });
    std::promise<std::string> promise;
    std::atomic<int> calls{0};
    auto pending = start_exchange(io.get_executor(), std::make_shared<const RemoteKeyConfig>(cfg), 0, 1,
                                  bytes_of("x"), SIGN_REPLY_CAPACITY, [&](Result<RspResponse> r) {
                                      // A second completion would make set_value throw, so it is
                                      // only counted and shows up in the final check.
                                      if (calls++ == 0) promise.set_value(r.ok() ? "ok" : r.error().alternate());
                                  });
    ASSERT_TRUE(peer.wait_for(1));  // the exchange is waiting for its reply
    pending->cancel();
    auto future = promise.get_future();
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready) << "cancel must not wait for the timeout";
    EXPECT_EQ(future.get(), "exchange cancelled");
    // The guard is still held here, so the loop is running and really executes this second
    // request. Releasing the guard first could let the loop end with the request never run.
    pending->cancel();  // after completion: no second callback
    guard.reset();
    // After the join no callback can be outstanding, so the count is final.
    loop.join();
    EXPECT_EQ(calls, 1);
}

TEST_F(AsyncExchangeTest, ManyExchangesShareOneLoop) {
    // Replies carry the request's payload, so each exchange can tell its own.
    RspPeer echo([](const History& h) {
        auto m = std::get<rsp::RspMessage>(rsp::decode_message(h.back()));
        return History{reply_to(h.back(), rsp::flag::RESPONSE, m.payload)};
    });
    RspPeer silent([](const History&) { return History{}; });
    auto answered = std::make_shared<RemoteKeyConfig>();
    answered->signer_addr = echo.endpoint();
    answered->timeout = 10s;
    auto unanswered = std::make_shared<RemoteKeyConfig>();
    unanswered->signer_addr = silent.endpoint();
    // Longer than the 30 seconds the loop may run, so this exchange can't time out on its own and
    // must end through the cancellation.
    unanswered->timeout = 60s;

    asio::io_context io;
    constexpr int N = 20;
    std::vector<std::string> results(N);
    // Plain variables are enough here, as the callbacks all run on this thread, inside run_for.
    int completed = 0;
    std::string stalled;
    // One exchange waits for a signer that never answers; the others must
    // complete on the same loop meanwhile.
    auto pending = start_exchange(io.get_executor(), unanswered, 0, 1, bytes_of("stuck"), SIGN_REPLY_CAPACITY,
                                  [&](Result<RspResponse> r) { stalled = r.ok() ? "ok" : r.error().alternate(); });
    for (int i = 0; i < N; ++i) {
        start_exchange(io.get_executor(), answered, 0, 1, bytes_of(std::to_string(i)), SIGN_REPLY_CAPACITY,
                       [&, i](Result<RspResponse> r) {
                           results[i] = r.ok() ? std::string(r->payload.begin(), r->payload.end()) : "failed";
                           // The last of the 20 answers cancels the stalled exchange, which proves
                           // that it was still pending while the others finished.
                           if (++completed == N) pending->cancel();
                       });
    }
    // There is no work guard, so this returns as soon as the exchanges are done. The 30 seconds
    // only limit a failing run.
    io.run_for(30s);
    ASSERT_EQ(completed, N);
    for (int i = 0; i < N; ++i) EXPECT_EQ(results[i], std::to_string(i));
    EXPECT_EQ(stalled, "exchange cancelled");
}

TEST_F(AsyncExchangeTest, CompletionNeverRunsInsideTheSpawn) {
    // Fails at once (encoding), yet the callback waits for the loop to run.
    RemoteKeyConfig cfg;
    cfg.signer_addr = testing::closed_udp_port();
    cfg.token.assign(70000, 't');
    asio::io_context io;
    int calls = 0;
    std::string text;
    // This thread does not run the loop until io.run() below, so a callback made during the spawn
    // would already show in the count checked before it.
    start_exchange(io.get_executor(), std::make_shared<const RemoteKeyConfig>(cfg), 0, 1, {}, SIGN_REPLY_CAPACITY,
                   [&](Result<RspResponse> r) {
                       ++calls;
                       text = r.ok() ? "ok" : r.error().alternate();
                   });
    EXPECT_EQ(calls, 0);
    io.run();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text, "encode RSP request: variable field too long: 70000 bytes");
}

// Attempts are retries plus one, and at UINT32_MAX the sum must stay at the maximum, as wrapping
// round would give 0 attempts.
TEST(RemoteKeyConfigTest, AttemptsSaturateAndDurationsRender) {
    RemoteKeyConfig cfg;
    cfg.retries = 0;
    EXPECT_EQ(cfg.attempts(), 1u);
    cfg.retries = UINT32_MAX;
    EXPECT_EQ(cfg.attempts(), UINT32_MAX);

    // The unit follows the size: whole or fractional seconds from 1s up, as in 1001ms to "1.001s",
    // milliseconds below that, and "0ns" for zero.
    const std::pair<std::chrono::nanoseconds, const char*> durations[] = {
        {1000ms, "1s"}, {1500ms, "1.5s"}, {250ms, "250ms"}, {0ns, "0ns"}, {1001ms, "1.001s"}, {50ms, "50ms"}};
    for (const auto& [d, text] : durations) EXPECT_EQ(format_duration(d), text);

    cfg.token = bytes_of("secret-token");
    cfg.signer_addr = {asio::ip::make_address("::1"), 9000};
    cfg.certificate_id = 0xab;
    // Timeout is never set in this test, so 1s is the default, and the retries are left over from
    // the check above. The certificate id is padded to 16 hex digits, and the token must not
    // appear in either debug form.
    EXPECT_EQ(cfg.debug(), "RemoteKeyConfig { signer_addr: [::1]:9000, certificate_id: 00000000000000ab, "
                           "token: \"<redacted>\", timeout: 1s, retries: 4294967295 }");
    EXPECT_EQ(cfg.debug_alternate().find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vellumgate
