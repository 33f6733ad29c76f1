/*
 * Finds idle connections by comparing each watch's stamp with a cached clock in whole seconds. A
 * watch's constructor links it to the sweeper of its first socket's loop, touch() copies the
 * cached time into the stamp without reading the system clock, and the destructor unlinks. link()
 * starts the timer if none is pending, and each tick sweeps, then re-arms while the list has
 * entries.
 */
#include "proxy/idle.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>
#include <asio/steady_timer.hpp>

#include <memory>

namespace vellumgate {

class IdleSweeper : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    // The timer is made here, so that its service is older than this one
    // and is destroyed after it.
    explicit IdleSweeper(asio::io_context& ioc) : asio::execution_context::service(ioc), timer_(ioc) {}

    std::uint32_t now() const { return now_; }

    void link(IdleWatch& w) {
        w.sweeper_ = this;
        w.next_ = head_;
        if (head_) head_->prev_ = &w;
        head_ = &w;
        ++count_;
        // With no tick pending, now_ may be long out of date. It is refreshed here because the
        // constructor stamps the new watch from it right after link(); an old value could make the
        // watch expire at its first sweep.
        if (!ticking_ && !stopped_) {
            now_ = clock_seconds();
            arm();
        }
    }

    void unlink(IdleWatch& w) {
        if (w.prev_) w.prev_->next_ = w.next_;
        else head_ = w.next_;
        if (w.next_) w.next_->prev_ = w.prev_;
        w.prev_ = w.next_ = nullptr;
        // A null sweeper_ turns later touch() calls and the destructor's unlink into no-ops, so an
        // expired watch is not taken off the list twice.
        w.sweeper_ = nullptr;
        --count_;
    }

    std::size_t count() const { return count_; }

private:
    static constexpr std::chrono::seconds TICK{1};

    // From here link() starts no timer, and a tick that still completes neither sweeps nor
    // re-arms.
    void shutdown() override { stopped_ = true; }

    static std::uint32_t clock_seconds() {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(duration_cast<seconds>(steady_clock::now().time_since_epoch()).count());
    }

    void arm() {
        ticking_ = true;
        timer_.expires_after(TICK);
        timer_.async_wait([this](std::error_code ec) {
            ticking_ = false;
            if (ec || stopped_) return;
            sweep();
            if (head_) arm();
        });
    }

    void sweep() {
        now_ = clock_seconds();
        for (IdleWatch* w = head_; w;) {
            // Read before unlink(), which clears w->next_.
            IdleWatch* next = w->next_;
            // A stamp is taken from the last tick, up to a second early:
            // "more than the limit" keeps the real idle time at least the limit.
            if (now_ - w->last_ > w->limit_) {
                // With a limit of 30 and a stamp of 100, the sweep at 130 keeps the watch and the
                // one at 131 gets here. The flag is what tells the woken pump that its wait was
                // cancelled for idleness.
                w->expired_ = true;
                unlink(*w);
                // The error_code overload keeps a failing cancel from throwing out of the timer
                // handler, which would skip the remaining watches and the re-arm.
                std::error_code ignored;
                w->a_->cancel(ignored);
                w->b_->cancel(ignored);
            }
            w = next;
        }
    }

    asio::steady_timer timer_;
    IdleWatch* head_ = nullptr;
    std::size_t count_ = 0;
    std::uint32_t now_ = 0;
    bool ticking_ = false;
    bool stopped_ = false;
};

asio::execution_context::id IdleSweeper::id;

namespace {

IdleSweeper& sweeper_of(asio::ip::tcp::socket& socket) {
    // Every connection socket is bound to a worker's io_context.
    auto& context = asio::query(socket.get_executor(), asio::execution::context);
    return asio::use_service<IdleSweeper>(static_cast<asio::io_context&>(context));
}

}  // namespace

IdleWatch::IdleWatch(asio::ip::tcp::socket& a, asio::ip::tcp::socket& b, std::chrono::seconds limit)
    : a_(&a), b_(&b) {
    if (limit.count() <= 0) return;
    // Clamped, because a plain cast would wrap: 4294967296 seconds would become 0 and expire the
    // connection almost at once.
    limit_ = limit.count() > 0xffff'ffffLL ? 0xffff'ffffU : static_cast<std::uint32_t>(limit.count());
    IdleSweeper& sweeper = sweeper_of(a);
    sweeper.link(*this);
    last_ = sweeper.now();
}

IdleWatch::~IdleWatch() {
    if (sweeper_) sweeper_->unlink(*this);
}

void IdleWatch::touch() {
    if (sweeper_) last_ = sweeper_->now();
}

std::size_t idle_watch_count(asio::io_context& ioc) { return asio::use_service<IdleSweeper>(ioc).count(); }

}  // namespace vellumgate
