#include "proxy/hello_reader.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "sni/client_hello.hpp"
#include "common/io.hpp"

namespace vellumgate {
namespace {


}  // namespace

asio::awaitable<ClientHelloOutcome> read_client_hello(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                                      std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    using Kind = ClientHelloOutcome::Kind;

    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) co_return ClientHelloOutcome::failed(Error::from(ec).context("read ClientHello"));

    asio::steady_timer timer(socket.get_executor());
    timer.expires_at(deadline);
    bool deadline_passed = false;

    while (true) {
        if (!deadline_passed) {
            if (std::chrono::steady_clock::now() >= deadline) {
                deadline_passed = true;
            } else {
                auto first = co_await (socket.async_wait(asio::socket_base::wait_read, use_nothrow) ||
                                       timer.async_wait(use_nothrow));
                if (first.index() == 1) {
                    deadline_passed = true;
                } else if (auto [wec] = std::get<0>(first); wec) {
                    co_return ClientHelloOutcome::failed(Error::from(wec).context("read ClientHello"));
                }
            }
        }

        // Whatever has arrived is read and scanned, deadline or not.
        const std::size_t old_size = buffer.size();
        if (buffer.capacity() < old_size + READ_CHUNK) buffer.reserve(old_size == 0 ? READ_CHUNK : 2 * old_size + READ_CHUNK);
        buffer.resize(old_size + READ_CHUNK);
        const std::size_t n = socket.read_some(asio::buffer(buffer.data() + old_size, READ_CHUNK), ec);
        buffer.resize(old_size + n);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            if (deadline_passed) co_return ClientHelloOutcome{Kind::TimedOut, {}, {}};
            continue;
        }
        if (ec == asio::error::eof) {
            co_return ClientHelloOutcome::failed(Error("connection closed before ClientHello was complete"));
        }
        if (ec) co_return ClientHelloOutcome::failed(Error::from(ec).context("read ClientHello"));

        HelloScan scan = scan_client_hello(buffer);
        switch (scan.kind) {
            case HelloScan::Kind::NeedMore:
                if (buffer.size() > MAX_CLIENT_HELLO_BYTES) {
                    co_return ClientHelloOutcome::failed(
                        Error(fmt::format("ClientHello exceeds {} bytes", MAX_CLIENT_HELLO_BYTES)));
                }
                break;
            case HelloScan::Kind::NotClientHello:
                co_return ClientHelloOutcome{Kind::NotTls, {}, {}};
            case HelloScan::Kind::ServerName:
                if (scan.server_name) co_return ClientHelloOutcome{Kind::ServerName, std::move(*scan.server_name), {}};
                co_return ClientHelloOutcome{Kind::NoServerName, {}, {}};
        }
    }
}

}  // namespace vellumgate
