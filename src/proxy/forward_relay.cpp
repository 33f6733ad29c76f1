#include "proxy/forward_relay.hpp"

#include <asio/post.hpp>

#include <cstdint>
#include <system_error>
#include <utility>

#include "common/tcp_stream.hpp"
#include "proxy/connection.hpp"
#include "proxy/counting_stream.hpp"
#include "proxy/idle.hpp"
#include "proxy/pump.hpp"

namespace vellumgate {
namespace {

// `Direction`: SpliceDirection, or CopyDirection when splicing is off.
template <class Direction>
class ForwardRelay : public std::enable_shared_from_this<ForwardRelay<Direction>> {
public:
    explicit ForwardRelay(std::shared_ptr<Connection> conn)
        : conn_(std::move(conn)),
          server_(conn_->upstream()),
          client_(conn_->client()),
          counted_(client_, conn_->route().metrics->bytes_in, conn_->route().metrics->bytes_out,
                   conn_->facts().bytes_in, conn_->facts().bytes_out),
          idle_(conn_->client(), conn_->upstream(), conn_->idle_limit()),
          core_(counted_, server_, conn_->state().pump.buffer_bytes, conn_->state().pump.pipe_bytes, &idle_) {}

    // Turns until the pump must wait for readiness, give the loop a turn, or
    // stop. Runs on the connection's loop only.
    void run() {
        for (;;) {
            core_.fired(std::exchange(fired_, 0u));
            const auto next = core_.turn();
            if (next == Core::Next::Done) return end();
            if (next == Core::Next::Yield) {
                asio::post(conn_->client().get_executor(), [self = this->shared_from_this()] { self->run(); });
                return;
            }
            watch(core_.wanted());
            if (fired_ == 0 && watching_ != 0) {
                parked_ = true;
                return;
            }
        }
    }

private:
    using Core = detail::PumpCore<Direction, CountingStream<TcpStream>, TcpStream>;

    // Starts the waits in `wanted` not registered yet. Each holds the relay
    // (and so the connection) until it completes.
    void watch(unsigned wanted) {
        for (const detail::Readiness what : {detail::A_READABLE, detail::A_WRITABLE, detail::B_READABLE,
                                             detail::B_WRITABLE}) {
            if (!(wanted & what) || (watching_ & what)) continue;
            watching_ |= what;
            detail::socket_for(what, conn_->client(), conn_->upstream())
                .async_wait(detail::wait_type_for(what),
                            [self = this->shared_from_this(), what](std::error_code) { self->ready(what); });
        }
    }

    // A wait completed. A failed or cancelled wait also counts as ready: the
    // next read or write reports the socket's state.
    void ready(detail::Readiness what) {
        watching_ &= ~static_cast<unsigned>(what);
        fired_ |= what;
        if (std::exchange(parked_, false)) run();
    }

    void end() {
        conn_->end_pump(core_.failure(), counted_.failed(), idle_, FORWARD_REPORT);
        if (watching_ != 0) {
            // The waits still registered end at once, and with them the
            // last holders of this relay.
            std::error_code ignored;
            conn_->client().cancel(ignored);
            conn_->upstream().cancel(ignored);
        }
        conn_->finish();
    }

    std::shared_ptr<Connection> conn_;
    TcpStream server_;
    TcpStream client_;
    CountingStream<TcpStream> counted_;
    IdleWatch idle_;
    Core core_;
    unsigned watching_ = 0;  // registered waits (Readiness bits)
    unsigned fired_ = 0;     // waits completed since the last turn
    bool parked_ = false;    // waiting for a wait to complete
};

// Both of a relay's streams splice, and the client side corks.
static_assert(SplicingStream<CountingStream<TcpStream>> && SplicingStream<TcpStream>);
static_assert(CorkingStream<CountingStream<TcpStream>> && CorkingStream<TcpStream>);

}  // namespace

void start_forward_relay(std::shared_ptr<Connection> conn) {
    conn->mark_relayed();
    if (conn->state().pump.splice) {
        std::make_shared<ForwardRelay<detail::SpliceDirection>>(std::move(conn))->run();
    } else {
        std::make_shared<ForwardRelay<detail::CopyDirection>>(std::move(conn))->run();
    }
}

}  // namespace vellumgate
