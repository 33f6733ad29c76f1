#include "tls/refresh.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "certs/query.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "certs/cert_info.hpp"
#include "tls/certified_key.hpp"
#include "tls/resolver.hpp"
#include "common/io.hpp"

namespace vellumgate {
namespace {

constexpr std::string_view TARGET = "vellumgate::proxy";
// The longest single sleep: a century stays far inside the timer's
// nanosecond range, whatever CERT_REFRESH_SECS says.
constexpr std::uint64_t MAX_SLEEP_SECS = 100ull * 365 * 24 * 3600;

// What the blocking job hands back: the query's result, or why the job
// itself failed.
struct QueryJob {
    std::optional<Result<CertQueryResult>> result;
    std::string failure;
};

std::int64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    return secs.count() < 0 ? 0 : secs.count();
}

void handle_chain(const RefreshTaskParams& p, DerChain chain) {
    increment(p.metrics->cert_refreshes);
    // Same leaf: nothing changes, even when the intermediates differ.
    if (p.resolver->current_leaf() == chain.front()) return;
    auto built = build_certified_key(std::move(chain), *p.config, p.metrics);
    if (!built) {
        VG_WARN(TARGET, "rotated chain unusable: " + built.error().alternate(), log::field("route", p.route_index));
        increment(p.metrics->cert_refresh_errors);
        return;
    }
    p.resolver->swap(built->key);
    VG_INFO(TARGET, "rotated certificate from signer", log::field("route", p.route_index), log::quoted("name", p.name),
            log::quoted("certificate_id", format_certificate_id(built->certificate_id)));
    increment(p.metrics->cert_rotations);
}

// Every outcome is logged before its counter moves, so whoever watches the
// counters also finds the line written.
//
// Runs until the runtime drops it. One query at a time: the next sleep
// starts only after the previous query has been handled.
asio::awaitable<void> refresh_loop(RefreshTaskParams p, BlockingPool& pool) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto not_after = cert_not_after(p.resolver->current_leaf());
        std::uint64_t delay = std::min(refresh_delay(p.interval_secs, not_after, unix_now()), MAX_SLEEP_SECS);
        timer.expires_after(std::chrono::seconds(delay));
        co_await timer.async_wait(use_nothrow);

        auto query = [cfg = p.config, name = p.name]() -> QueryJob {
            try {
                return {query_certificate(*cfg, name), {}};
            } catch (const std::exception& e) {
                return {std::nullopt, std::string("certificate query job failed: ") + e.what()};
            } catch (...) {
                return {std::nullopt, "certificate query job failed with an unknown fault"};
            }
        };
        QueryJob job = co_await run_blocking(pool, std::move(query));
        if (!job.result) {
            VG_WARN(TARGET, "certificate refresh task join error: " + job.failure, log::field("route", p.route_index));
            increment(p.metrics->cert_refresh_errors);
            continue;
        }
        if (!job.result->ok()) {
            VG_WARN(TARGET, "certificate refresh failed: " + job.result->error().alternate(),
                    log::field("route", p.route_index), log::quoted("name", p.name));
            increment(p.metrics->cert_refresh_errors);
            continue;
        }
        handle_chain(p, std::move(job.result->value().chain));
    }
}

}  // namespace

void start_refresh_task(RefreshTaskParams params, Runtime& runtime) {
    // An interval of 0 turns the refresh off; a task with it would query
    // without pause whenever the leaf has no readable notAfter.
    if (params.interval_secs == 0) return;
    auto& loop = runtime.next_worker();
    asio::co_spawn(loop, refresh_loop(std::move(params), runtime.blocking()), asio::detached);
}

}  // namespace vellumgate
