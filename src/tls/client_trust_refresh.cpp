/*
 * Runs an endless coroutine that polls a ClientTrust and logs the result. Each round sleeps,
 * decides whether the scheduled re-read is due, and hands the file work to the blocking pool so
 * the worker's event loop is not held up. The next sleep starts only after that job has ended, so
 * one task never overlaps its own calls to reread, which touches its stamps without a lock.
 */
#include "tls/client_trust_refresh.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <optional>

#include "common/io.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "tls/client_trust.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view TARGET = "vellumgate::proxy";

asio::awaitable<void> client_trust_loop(ClientTrustTaskParams p, BlockingPool& pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto last_full = std::chrono::steady_clock::now();
    for (;;) {
        timer.expires_after(CLIENT_TRUST_POLL);
        co_await timer.async_wait(use_nothrow);
        const auto now = std::chrono::steady_clock::now();
        // The cap of 100 years keeps a huge interval from overflowing when the comparison converts
        // seconds to the clock's finer unit.
        const bool force =
            p.interval_secs != 0 && now - last_full >= std::chrono::seconds(std::min<std::uint64_t>(
                                                            p.interval_secs, 100ull * 365 * 24 * 3600));
        // Set before the outcome is known, so a failed scheduled read waits a full interval;
        // changed files are still picked up by the polls between.
        if (force) last_full = now;
        auto job = [trust = p.trust, force]() -> std::optional<ClientTrust::RereadResult> {
            try {
                return trust->reread(force);
            } catch (...) {
                // An exception becomes an empty result, and the loop carries on with the next
                // poll.
                return std::nullopt;
            }
        };
        std::optional<ClientTrust::RereadResult> result = co_await run_blocking(pool, std::move(job));
        if (!result) continue;
        switch (result->outcome) {
            case ClientTrust::Reread::Unchanged:
                break;
            case ClientTrust::Reread::Replaced:
                VG_INFO(TARGET, "client CA re-read", log::field("route", p.route_index),
                        log::quoted("file", p.trust->files().ca));
                break;
            case ClientTrust::Reread::Failed:
                if (result->first_failure && result->error) {
                    VG_WARN(TARGET, "client CA unusable, keeping the anchors in service: " + result->error->alternate(),
                            log::field("route", p.route_index));
                }
                break;
        }
    }
}

}  // namespace

void start_client_trust_task(ClientTrustTaskParams params, Runtime& runtime) {
    auto& loop = runtime.next_worker();
    asio::co_spawn(loop, client_trust_loop(std::move(params), runtime.blocking()), asio::detached);
}

}  // namespace vellumgate
