// The terminate path: TLS ends here, the decrypted stream goes upstream.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.hpp"
#include "proxy/proxy_header_out.hpp"
#include "proxy/pump_settings.hpp"
#include "proxy/route.hpp"

namespace vellumgate {

class Runtime;

// `hello` holds every byte read from the client so far; it is replayed to
// the TLS library before the socket is read again. The client socket and
// `peer` belong to the connection's task and must outlive the call (an idle
// connection keeps them in that one frame only). When `header` is not null,
// the upstream gets that PROXY protocol header before any other byte.
// A handshake still running at `handshake_deadline` is aborted and ends like
// a failed one; `limits` also gives the idle timeout of the pump, `pump_settings`
// its buffer size.
asio::awaitable<Status> terminate_connection(asio::ip::tcp::socket& client, std::vector<std::uint8_t> hello,
                                             const asio::ip::tcp::endpoint& peer, const Route& route,
                                             std::unique_ptr<ProxyHeaderFacts> header, Runtime& runtime,
                                             PumpSettings pump_settings,
                                             std::chrono::steady_clock::time_point handshake_deadline =
                                                 std::chrono::steady_clock::time_point::max(),
                                             ConnectionLimits limits = {});

}  // namespace vellumgate
