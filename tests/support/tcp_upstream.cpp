/*
 * Listens on loopback and, in echo mode, runs an acceptor thread that gives each connection a
 * thread of its own; in manual mode the test accepts connections itself. One eventfd stops all
 * these threads: it is written once and never read, so it stays readable for every poll that
 * includes it.
 */
#include "support/tcp_upstream.hpp"

#include <sys/eventfd.h>

#include <stdexcept>

namespace vellumgate::testing {
namespace {

// Bounds every serving loop in count; the destructor ends them long before.
constexpr int MAX_ROUNDS = 100000;

// Loops because send() may take only part of the text. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and the rest is then dropped.
void write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

// port_ is declared before listener_, so its initial 0 cannot overwrite the port found while
// listening.
TcpUpstream::TcpUpstream(Mode mode) : mode_(mode), listener_(listen_loopback(port_)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (!stop_) throw std::runtime_error("eventfd");
    if (mode_ == Mode::Echo) acceptor_ = std::thread([this] { accept_loop(); });
}

TcpUpstream::~TcpUpstream() {
    std::uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
    // The acceptor goes first, as it alone adds to threads_. Holding mu_ during the later joins
    // cannot deadlock, because serve() never takes it.
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : threads_) t.join();
}

bool TcpUpstream::readable_or_stopping(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    while (true) {
        int rc = ::poll(p, 2, -1);  // a negative fd is ignored
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return false;
        // Hang-ups and errors count as readable too, so that recv() reports them.
        return !p[1].revents && p[0].revents;
    }
}

Fd TcpUpstream::accept(Clock::time_point deadline) { return accept_within(listener_.get(), deadline); }

void TcpUpstream::accept_loop() {
    for (int i = 0; i < MAX_ROUNDS; ++i) {
        // The stop eventfd stays readable, so a stopping object is seen at once.
        pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return;
        Fd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) continue;
        std::lock_guard lock(mu_);
        threads_.emplace_back([this, c = std::move(conn)]() mutable { serve(std::move(c)); });
    }
}

void TcpUpstream::serve(Fd conn) {
    std::string data;
    char buf[4096];
    for (int i = 0; i < MAX_ROUNDS; ++i) {
        if (!readable_or_stopping(conn.get())) return;
        ssize_t n = ::recv(conn.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.append(buf, static_cast<std::size_t>(n));
        if (data.rfind("GET ", 0) == 0) {
            if (data.find("\r\n\r\n") == std::string::npos) continue;
            const std::string body = "hello from upstream\n";
            write_all(conn.get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                      "\r\nConnection: close\r\n\r\n" + body);
            // Held open, unread, until the object goes (as a slow server would).
            readable_or_stopping(-1);
            return;
        }
        write_all(conn.get(), "echo:" + data);
        // Data piles up only while a GET head is incomplete; otherwise "a" and then "b" come back
        // as "echo:a" and "echo:b".
        data.clear();
    }
}

}  // namespace vellumgate::testing
