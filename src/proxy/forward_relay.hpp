// The pump of a forwarded connection, driven by callbacks on its loop.
//
// Once a forwarded connection's upstream is connected and its first bytes
// are sent, nothing is left for a coroutine to remember: the relay takes
// shared ownership of the connection, and the coroutine frames that got it
// here end. An idle forwarded connection then holds the connection object,
// this relay and two readiness waits, and no frame at all.
#pragma once

#include <memory>

namespace vellumgate {

class Connection;

// Pumps `conn` (its client and upstream sockets connected) both ways until
// both directions end, one fails or it is idle for its limit, then reports
// the end (Connection::end_pump), finishes the connection and lets it go.
// Returns at once; runs on the loop the sockets are bound to, from which it
// must be called.
void start_forward_relay(std::shared_ptr<Connection> conn);

}  // namespace vellumgate
