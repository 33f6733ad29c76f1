#include "proxy/hello_reader.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "sni/client_hello.hpp"
#include "common/io.hpp"

namespace vellumgate {
namespace {

// SO_RCVLOWAT while the ClientHello is read, back to 1 afterwards (the
// handshake and the pump wake for every byte).
class RcvLowat {
public:
    explicit RcvLowat(asio::ip::tcp::socket& socket) : fd_(socket.native_handle()) {}
    ~RcvLowat() { set(1); }
    RcvLowat(const RcvLowat&) = delete;
    RcvLowat& operator=(const RcvLowat&) = delete;

    void set(std::size_t bytes) {
        const int value = static_cast<int>(std::min(bytes, MAX_LOWAT));
        if (value == current_) return;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) current_ = value;
    }

private:
    // Well below any receive buffer, so that the kernel can always reach it.
    static constexpr std::size_t MAX_LOWAT = 16384;
    int fd_;
    int current_ = 1;
};

// Reads after which a ClientHello still incomplete counts as trickled: real
// clients send it in one to a few records.
constexpr unsigned TRICKLE_READS = 32;

// Scans `buffer` (the scan resumes where it stopped): the outcome once it
// decides, nothing while it needs more bytes. A trickled hello is waited for
// until its message can be whole, not record by record: a client sending
// tiny records one per segment would otherwise wake the proxy for each.
std::optional<ClientHelloOutcome> scan_so_far(ClientHelloScanner& scanner, const std::vector<std::uint8_t>& buffer,
                                              RcvLowat& lowat, bool trickled) {
    using Kind = ClientHelloOutcome::Kind;
    HelloScan scan = scanner.feed(buffer);
    switch (scan.kind) {
        case HelloScan::Kind::NeedMore:
            if (buffer.size() > MAX_CLIENT_HELLO_BYTES) {
                return ClientHelloOutcome::failed(
                    Error(fmt::format("ClientHello exceeds {} bytes", MAX_CLIENT_HELLO_BYTES)));
            }
            // Wake only once the scan can move on (an end of stream or an
            // error still wakes at once).
            lowat.set(trickled ? scanner.bytes_to_whole_message(buffer.size()) : scanner.bytes_needed(buffer.size()));
            return std::nullopt;
        case HelloScan::Kind::NotClientHello:
            return ClientHelloOutcome{Kind::NotTls, {}, {}};
        case HelloScan::Kind::ServerName:
            if (scan.server_name) return ClientHelloOutcome{Kind::ServerName, std::move(*scan.server_name), {}};
            return ClientHelloOutcome{Kind::NoServerName, {}, {}};
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<ClientHelloOutcome> read_client_hello(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                                      std::chrono::steady_clock::time_point deadline) {
    using Kind = ClientHelloOutcome::Kind;

    std::error_code ec;
    // Accepted sockets are non-blocking already: no system call then.
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) co_return ClientHelloOutcome::failed(Error::from(ec).context("read ClientHello"));

    // The deadline cancels the readiness wait; the last read still happens.
    // `Watch` outlives this frame when its completion is already queued.
    struct Watch {
        asio::ip::tcp::socket* socket;
        bool passed = false;
    };
    auto watch = std::make_shared<Watch>(Watch{&socket});
    asio::steady_timer timer(socket.get_executor(), deadline);
    timer.async_wait([watch](std::error_code wec) {
        if (wec || !watch->socket) return;
        watch->passed = true;
        std::error_code ignored;
        watch->socket->cancel(ignored);
    });
    RcvLowat lowat(socket);
    struct Done {
        Watch& w;
        asio::steady_timer& t;
        ~Done() {
            w.socket = nullptr;
            t.cancel();
        }
    } done{*watch, timer};

    ClientHelloScanner scanner;
    // Bytes that came behind a PROXY protocol header may hold the whole
    // ClientHello: the client then sends nothing more until answered.
    if (!buffer.empty()) {
        if (auto decided = scan_so_far(scanner, buffer, lowat, false)) co_return std::move(*decided);
    }
    unsigned reads = 0;
    bool first = true;
    while (true) {
        if (!first && !watch->passed) {
            if (std::chrono::steady_clock::now() >= deadline) {
                watch->passed = true;
            } else {
                auto [wec] = co_await socket.async_wait(asio::socket_base::wait_read, use_nothrow);
                if (wec && !(wec == asio::error::operation_aborted && watch->passed)) {
                    co_return ClientHelloOutcome::failed(Error::from(wec).context("read ClientHello"));
                }
            }
        }
        first = false;

        // Whatever has arrived is read and scanned, deadline or not.
        std::uint8_t chunk[READ_CHUNK];
        const std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (watch->passed) co_return ClientHelloOutcome{Kind::TimedOut, {}, {}};
            continue;
        }
        if (ec == asio::error::eof) {
            co_return ClientHelloOutcome::left(Error("connection closed before ClientHello was complete"));
        }
        if (ec) co_return ClientHelloOutcome::left(Error::from(ec).context("read ClientHello"));
        if (buffer.capacity() < buffer.size() + n) buffer.reserve(std::max(READ_CHUNK, 2 * buffer.size() + n));
        buffer.insert(buffer.end(), chunk, chunk + n);

        ++reads;
        if (auto decided = scan_so_far(scanner, buffer, lowat, reads > TRICKLE_READS)) co_return std::move(*decided);
    }
}

}  // namespace vellumgate
