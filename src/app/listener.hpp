// Binding a TCP listener to a configured host:port text.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/net.hpp"
#include "app/inherited_fds.hpp"

namespace vellumgate {

// Binds and listens. A literal socket address is used as it is; otherwise the
// host is resolved and each address is tried in turn until one binds. The
// error is the last bind (or resolution) failure; callers add the context.
// Resolution blocks: call this during start-up only.
Result<asio::ip::tcp::acceptor> bind_listener(asio::io_context& context, std::string_view text);

// A listener on an inherited listening socket, which it then owns.
Result<asio::ip::tcp::acceptor> adopt_listener(asio::io_context& context, const InheritedSocket& socket);

// The address the listener is bound to; when the system cannot report it,
// `configured` parsed as a socket address; failing that, 0.0.0.0:0.
asio::ip::tcp::endpoint bound_address(const asio::ip::tcp::acceptor& listener, std::string_view configured);

}  // namespace vellumgate
