// Reading a connection's first bytes until the ClientHello scan decides.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace vellumgate {

// One deadline for the whole read, counted from the start of the handler.
inline constexpr std::chrono::seconds CLIENT_HELLO_TIMEOUT{10};
// Bytes asked of the socket per read.
inline constexpr std::size_t READ_CHUNK = 4096;
// Reading gives up once more than this is buffered and the scan still needs more.
inline constexpr std::size_t MAX_CLIENT_HELLO_BYTES = 65536;

struct ClientHelloOutcome {
    enum class Kind { ServerName, NoServerName, NotTls, TimedOut, Failed };
    Kind kind = Kind::Failed;
    std::string server_name;     // ServerName: lowercased host name
    std::optional<Error> error;  // Failed
    bool client_left = false;    // Failed: the client closed or reset the connection

    static ClientHelloOutcome failed(Error e) { return {Kind::Failed, {}, std::move(e)}; }
    static ClientHelloOutcome left(Error e) { return {Kind::Failed, {}, std::move(e), true}; }
};

// Reads from `socket` into `buffer` (appending every byte in arrival order,
// also bytes after the ClientHello) and scans what `buffer` already holds
// (the bytes behind a PROXY protocol header), then after each read, until
// the scan decides. Returns TimedOut once `deadline` has passed and nothing more has
// arrived: bytes already received are always read and scanned first. The
// socket is left in non-blocking mode.
asio::awaitable<ClientHelloOutcome> read_client_hello(asio::ip::tcp::socket& socket, std::vector<std::uint8_t>& buffer,
                                                      std::chrono::steady_clock::time_point deadline);

}  // namespace vellumgate
