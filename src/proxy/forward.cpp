#include "proxy/forward.hpp"

#include "proxy/connection.hpp"
#include "proxy/connection_relay.hpp"

namespace vellumgate {

asio::awaitable<Status> raw_forward(Connection& conn) {
    if (Status opened = co_await conn.open_upstream(FORWARD_REPORT); !opened) co_return std::move(opened).error();
    // The first bytes move into the write and are freed there.
    if (std::error_code ec = co_await conn.send_first(conn.take_first_bytes())) co_return Error::from(ec);
    relay_connection<PlainClient>(conn.shared_from_this(), FORWARD_REPORT);
    co_return Ok{};
}

}  // namespace vellumgate
