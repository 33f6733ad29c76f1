#include "common/wakeup.hpp"

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <utility>

namespace vellumgate {

class ParkedWaiters;

struct Wakeup::Parked {
    virtual ~Parked() = default;
    // Hands the waiter to its loop's queue and frees this.
    virtual void resume() && = 0;

    Wakeup* owner = nullptr;
    Parked* prev = nullptr;
    Parked* next = nullptr;
    ParkedWaiters* list = nullptr;
};

namespace {

template <class Handler>
struct ParkedHandler final : Wakeup::Parked {
    explicit ParkedHandler(Handler&& h) : handler(std::move(h)) {}
    void resume() && override {
        auto executor = asio::get_associated_executor(handler);
        auto h = std::move(handler);
        delete this;
        asio::post(executor, std::move(h));
    }
    Handler handler;
};

}  // namespace

// Every waiter parked on one loop. Touched only from that loop's thread, and
// at shutdown, when the loop no longer runs.
class ParkedWaiters : public asio::execution_context::service {
public:
    using key_type = ParkedWaiters;
    static inline asio::execution_context::id id;

    explicit ParkedWaiters(asio::execution_context& context) : asio::execution_context::service(context) {}

    void link(Wakeup::Parked* p) {
        p->list = this;
        p->prev = nullptr;
        p->next = head_;
        if (head_) head_->prev = p;
        head_ = p;
    }
    void unlink(Wakeup::Parked* p) {
        if (p->prev) p->prev->next = p->next;
        else head_ = p->next;
        if (p->next) p->next->prev = p->prev;
        p->prev = p->next = nullptr;
        p->list = nullptr;
    }

private:
    // The loop goes away: destroy every parked waiter, and so its coroutine.
    void shutdown() override {
        while (Wakeup::Parked* p = head_) {
            unlink(p);
            p->owner->parked_ = nullptr;
            delete p;
        }
    }

    Wakeup::Parked* head_ = nullptr;
};

Wakeup::~Wakeup() {
    if (Parked* p = std::exchange(parked_, nullptr)) {
        p->list->unlink(p);
        delete p;
    }
}

void Wakeup::notify() {
    if (notified_) return;
    notified_ = true;
    if (Parked* p = std::exchange(parked_, nullptr)) {
        p->list->unlink(p);
        std::move(*p).resume();
    }
}

// Not a coroutine itself: a parked waiter costs the operation's own frame
// and its handler, nothing more. A wait after notify() is resumed at once,
// through the loop's queue.
asio::awaitable<void> Wakeup::wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
            auto executor = asio::get_associated_executor(handler);
            if (notified_) {
                asio::post(executor, std::move(handler));
                return;
            }
            auto& waiters = asio::use_service<ParkedWaiters>(asio::query(executor, asio::execution::context));
            auto* parked = new ParkedHandler<decltype(handler)>(std::move(handler));
            parked->owner = this;
            waiters.link(parked);
            parked_ = parked;
        },
        asio::use_awaitable);
}

}  // namespace vellumgate
