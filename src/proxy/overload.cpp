#include "proxy/overload.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include "common/log.hpp"
#include "proxy/conn_gate.hpp"

namespace vellumgate {

asio::execution_context::id PendingList::id;

namespace {

// When some worker last found the proxy over the mark (steady clock,
// nanoseconds). The workers' ticks are not in step: the first to cut may
// bring the load under the mark before the others look, so an episode lasts
// two ticks past the last sighting and every worker sheds its share.
std::atomic<std::int64_t> last_over{std::numeric_limits<std::int64_t>::min() / 2};

std::int64_t nanos(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::size_t overload_high_water(std::size_t max_connections, std::uint64_t percent) {
    if (percent == 0) return 0;
    const auto wanted = static_cast<long double>(max_connections) * static_cast<long double>(percent) / 100.0L;
    const auto mark = static_cast<std::size_t>(wanted);
    return std::max<std::size_t>(1, static_cast<long double>(mark) < wanted ? mark + 1 : mark);
}

void PendingConnection::enter(asio::io_context& loop, std::chrono::steady_clock::time_point started,
                              const OverloadSettings& settings, const ConnectionGate& gate, int fd) {
    if (list_ || settings.high_water == 0) return;
    due_ = started + settings.timeout;
    gate_ = &gate;
    high_water_ = settings.high_water;
    fd_ = fd;
    asio::use_service<PendingList>(loop).add(*this);
}

void PendingConnection::leave() {
    if (list_) list_->remove(*this);
}

PendingList::PendingList(asio::io_context& loop) : asio::execution_context::service(loop), timer_(loop) {}

PendingList::~PendingList() {
    // Connections still listed are dropped with the loop after this; they
    // must not reach back.
    for (PendingConnection* p = head_; p; p = p->next_) p->list_ = nullptr;
}

void PendingList::shutdown() { stopped_ = true; }

void PendingList::add(PendingConnection& p) {
    p.list_ = this;
    p.prev_ = tail_;
    p.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &p;
    tail_ = &p;
    arm();
}

void PendingList::remove(PendingConnection& p) {
    (p.prev_ ? p.prev_->next_ : head_) = p.next_;
    (p.next_ ? p.next_->prev_ : tail_) = p.prev_;
    p.prev_ = p.next_ = nullptr;
    p.list_ = nullptr;
}

void PendingList::arm() {
    if (armed_ || stopped_ || !head_) return;
    armed_ = true;
    timer_.expires_after(TICK);
    timer_.async_wait([this](std::error_code ec) {
        armed_ = false;
        if (ec || stopped_) return;
        tick();
        arm();
    });
}

void PendingList::tick() {
    if (!head_) return;
    // Every connection of the process has the same gate and mark.
    const std::size_t high_water = head_->high_water_;
    const std::size_t open = head_->gate_->open();
    const auto now = std::chrono::steady_clock::now();
    if (open >= high_water) last_over.store(nanos(now), std::memory_order_relaxed);
    const std::int64_t episode = std::chrono::duration_cast<std::chrono::nanoseconds>(2 * TICK).count();
    if (nanos(now) - last_over.load(std::memory_order_relaxed) > episode) {
        shedding_ = false;
        return;
    }
    // Oldest first; those accepted later are not due yet.
    bool cut = false;
    while (head_ && head_->due_ <= now) {
        PendingConnection& p = *head_;
        remove(p);
        p.shed_ = true;
        // Whatever waits on the client (the ClientHello read, the handshake,
        // the watch on a pending signature) wakes to its end at once.
        ::shutdown(p.fd_, SHUT_RDWR);
        cut = true;
    }
    if (cut && !shedding_) {
        shedding_ = true;
        VG_WARN("vellumgate::proxy", "overloaded: cutting connections whose handshake is not done in time",
                log::field("open_connections", open), log::field("high_water", high_water));
    }
}

}  // namespace vellumgate
