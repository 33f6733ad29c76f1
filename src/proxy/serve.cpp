#include "proxy/serve.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/net.hpp"
#include "proxy/connection.hpp"
#include "proxy/forward.hpp"
#include "proxy/routing.hpp"
#include "proxy/terminate.hpp"

namespace vellumgate {
namespace {

asio::awaitable<Status> finished(Status result) { co_return result; }

// The path a decided connection takes, as an awaitable not yet started.
asio::awaitable<Status> next_step(Routing& routing, Connection& conn) {
    switch (routing.path) {
        case Routing::Path::Closed:
            break;
        case Routing::Path::Forward:
            return raw_forward(conn);
        case Routing::Path::Terminate:
            return terminate_connection(conn);
    }
    return finished(std::move(routing.result));
}

// Finishes the connection when serving it ends, also when the proxy stops
// and drops the frame half-way, unless a relay carries it on.
struct Finish {
    Connection& conn;
    ~Finish() {
        if (!conn.relayed()) conn.finish();
    }
};

}  // namespace

asio::awaitable<void> serve_connection(Connection& conn) {
    conn.start();
    Finish finish{conn};
    // The next step is created in a statement of its own and then awaited:
    // temporaries that lived across the await would stay in this frame for
    // the whole life of the connection.
    asio::awaitable<Status> next;
    {
        Routing routing = co_await decide_route(conn);
        // Only a terminating handshake is still to come.
        if (routing.path != Routing::Path::Terminate) conn.settled();
        next = next_step(routing, conn);
    }
    Status result = co_await std::move(next);
    if (!result) {
        const ConnectionFacts& facts = conn.facts();
        if (facts.client_verify) {
            VG_DEBUG("vellumgate::proxy", fmt::format("connection ended: {}", result.error().alternate()),
                     log::field("peer", format_endpoint(facts.peer)),
                     log::quoted("client_subject", facts.client_subject.value_or("")),
                     log::quoted("client_verify", *facts.client_verify));
        } else {
            VG_DEBUG("vellumgate::proxy", fmt::format("connection ended: {}", result.error().alternate()),
                     log::field("peer", format_endpoint(facts.peer)));
        }
    }
}

}  // namespace vellumgate
