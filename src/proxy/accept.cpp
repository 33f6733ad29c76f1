#include "proxy/accept.hpp"

#include <asio.hpp>
#include <fmt/format.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "common/fresh_socket.hpp"
#include "common/io.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "metrics/registry.hpp"
#include "proxy/connection.hpp"
#include "proxy/serve.hpp"

namespace vellumgate {
namespace {

constexpr std::chrono::milliseconds ACCEPT_RETRY_DELAY{50};

asio::ip::tcp::endpoint endpoint_of(const sockaddr_storage& addr) {
    asio::ip::tcp::endpoint ep;
    const std::size_t size = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(ep.data(), &addr, size);
    ep.resize(size);
    return ep;
}

struct AcceptContext {
    std::shared_ptr<const ProxyState> state;
    std::shared_ptr<ConnectionGate> gate;
    std::shared_ptr<const Listeners::Shared> shared;
    BlockingPool* lookups;
};

// One worker's accept loop on one listening socket (its own descriptor,
// possibly a duplicate of a socket other workers accept on too). Accepts
// until the socket is closed, with the new socket non-blocking and
// close-on-exec from accept4 itself.
asio::awaitable<void> accept_on(std::shared_ptr<asio::ip::tcp::acceptor> shared_listener, AcceptContext ctx) {
    asio::ip::tcp::acceptor& listener = *shared_listener;
    auto executor = co_await asio::this_coro::executor;
    ConnectionGate::Waiter waiter(executor);
    asio::steady_timer pause(executor);
    const int fd = listener.native_handle();
    while (!ctx.shared->closed.load() && listener.is_open()) {
        co_await ctx.gate->wait_for_room(waiter);
        if (ctx.shared->closed.load()) co_return;
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        const int client_fd = ::accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (client_fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                auto [ec] = co_await listener.async_wait(asio::socket_base::wait_read, use_nothrow);
                if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
                continue;
            }
            if (err == EINTR || err == ECONNABORTED) continue;
            // Closing the listeners is how shutdown stops the loop; every
            // other error (out of descriptors, say) is waited out.
            if (ctx.shared->closed.load()) co_return;
            VG_WARN("vellumgate::proxy", fmt::format("accept failed: {}", std::system_category().message(err)));
            pause.expires_after(ACCEPT_RETRY_DELAY);
            auto [pec] = co_await pause.async_wait(use_nothrow);
            if (pec) co_return;
            continue;
        }
        // Another worker may have taken the last place since the look: this
        // client then waits here, accepted but not served, as it would have
        // in the backlog.
        ConnectionGate::Slot slot = ctx.gate->try_acquire();
        while (!slot) {
            co_await ctx.gate->wait_for_room(waiter);
            slot = ctx.gate->try_acquire();
        }
        const auto peer = endpoint_of(addr);
        asio::ip::tcp::socket client(executor);
        if (auto ec = adopt_non_blocking(client, peer, client_fd)) {
            VG_WARN("vellumgate::proxy", fmt::format("accept failed: {}", ec.message()));
            continue;
        }
        increment(global_metrics().connections);
        auto conn = std::make_shared<Connection>(std::move(client), peer, ctx.state, *ctx.lookups, std::move(slot));
        // The spawned function holds the connection until serving it ends
        // (its relay holds it from then on). It is not a coroutine itself:
        // no frame of its own.
        asio::co_spawn(
            executor, [conn = std::move(conn)] { return serve_connection(*conn); }, asio::detached);
    }
}

}  // namespace

Listeners::Listeners(std::vector<int> fds) : fds_(std::move(fds)), shared_(std::make_shared<Shared>()) {}

Listeners::~Listeners() {
    for (int fd : fds_) ::close(fd);
}

Result<asio::ip::tcp::endpoint> Listeners::local_endpoint() const {
    if (fds_.empty()) return Error("no listening socket");
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fds_.front(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        return Error::from(std::error_code(errno, std::system_category()));
    }
    return endpoint_of(addr);
}

Status Listeners::start(std::shared_ptr<const ProxyState> state, std::shared_ptr<ConnectionGate> gate,
                        Runtime& runtime) {
    if (fds_.empty()) return Error("no listening socket");
    const AcceptContext ctx{std::move(state), std::move(gate), shared_, &runtime.blocking()};
    const std::size_t workers = runtime.worker_count();
    workers_.clear();
    for (std::size_t i = 0; i < workers; ++i) workers_.push_back(&runtime.worker(i));
    // One socket goes to every worker; several go round the workers.
    const std::size_t loops = fds_.size() == 1 ? workers : fds_.size();
    for (std::size_t i = 0; i < loops; ++i) {
        const int original = fds_[i % fds_.size()];
        // The loops share the socket's file status: non-blocking for all.
        const int flags = ::fcntl(original, F_GETFL);
        if (flags < 0 || ::fcntl(original, F_SETFL, flags | O_NONBLOCK) != 0) {
            return Error::from(std::error_code(errno, std::system_category())).context("make listener non-blocking");
        }
        // Each loop owns its own descriptor for the socket; the originals
        // stay here so that close() can reach every socket from any thread.
        const int fd = ::fcntl(original, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return Error::from(std::error_code(errno, std::system_category())).context("duplicate listener");
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        asio::io_context& worker = runtime.worker(i % workers);
        auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(worker);
        std::error_code ec;
        acceptor->assign(addr.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return Error::from(ec).context("watch listener");
        }
        loops_.push_back(acceptor);
        asio::co_spawn(worker, accept_on(std::move(acceptor), ctx), asio::detached);
    }
    return Ok{};
}

void Listeners::close() {
    // The flag first: a loop woken by the socket's end finds it set.
    if (shared_->closed.exchange(true)) return;
    if (!shared_->held_elsewhere.load()) {
        // A listening socket shut down stops listening at once, for every
        // descriptor of it; the loops then close their own descriptors.
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    close_loops();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

void Listeners::close_loops() {
    // Each loop closes its own descriptor (cancelling its wait); the
    // socket ends with the last descriptor, in whichever process that is.
    for (auto& loop : loops_) {
        asio::post(loop->get_executor(), [weak = std::weak_ptr(loop)] {
            std::error_code ignored;
            if (auto acceptor = weak.lock()) acceptor->close(ignored);
        });
    }
}

void Listeners::pause() {
    if (paused_ || shared_->closed.load()) return;
    paused_ = true;
    // The loops running now end on their flag; the ones resume() starts
    // get a fresh one.
    shared_->closed.store(true);
    close_loops();
    loops_.clear();
    auto fresh = std::make_shared<Shared>();
    fresh->held_elsewhere.store(shared_->held_elsewhere.load());
    shared_ = std::move(fresh);
}

Status Listeners::resume(std::shared_ptr<const ProxyState> state, std::shared_ptr<ConnectionGate> gate,
                         Runtime& runtime) {
    if (!paused_) return Error("not paused");
    paused_ = false;
    return start(std::move(state), std::move(gate), runtime);
}

void Listeners::after_accepting_stopped(asio::io_context& main, std::function<void()> done) {
    // Each worker's queue runs in order, and the close of its loop's
    // descriptor was posted before this.
    auto finish = std::make_shared<std::function<void()>>(std::move(done));
    if (workers_.empty()) {
        asio::post(main, [finish] { (*finish)(); });
        return;
    }
    auto left = std::make_shared<std::atomic<std::size_t>>(workers_.size());
    for (asio::io_context* worker : workers_) {
        asio::post(*worker, [left, finish, &main] {
            if (left->fetch_sub(1) == 1) asio::post(main, [finish] { (*finish)(); });
        });
    }
}

}  // namespace vellumgate
