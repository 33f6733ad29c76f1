/*
 * Lets OpenSSL read a ClientHello that was already taken off the socket, followed by live socket
 * data. make_bio stores the stream in the BIO's data pointer, and the BIO callbacks use stream_of
 * to get it back and forward to read and write. These set `retry` when the socket cannot proceed;
 * the callbacks turn that into BIO retry flags, which tell OpenSSL to wait and not to fail the
 * connection.
 */
#include "tls/replay_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace vellumgate {
namespace {

ReplayStream* stream_of(BIO* bio) { return static_cast<ReplayStream*>(BIO_get_data(bio)); }

int bio_read(BIO* bio, char* out, int len) {
    // A retry flag left from an earlier call would make a real error or end of stream look like a
    // wait.
    BIO_clear_retry_flags(bio);
    ReplayStream* s = stream_of(bio);
    if (!s || !out || len <= 0) return 0;
    bool retry = false;
    int n = s->read(out, len, retry);
    if (retry) BIO_set_retry_read(bio);
    return n;
}

int bio_write(BIO* bio, const char* in, int len) {
    BIO_clear_retry_flags(bio);
    ReplayStream* s = stream_of(bio);
    if (!s || !in || len <= 0) return 0;
    bool retry = false;
    int n = s->write(in, len, retry);
    if (retry) BIO_set_retry_write(bio);
    return n;
}

long bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH: return 1;  // writes are never buffered here
        case BIO_CTRL_EOF: {
            ReplayStream* s = stream_of(bio);
            return s && s->at_eof() ? 1 : 0;
        }
        default: return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

int bio_destroy(BIO*) { return 1; }

const BIO_METHOD* replay_method() {
    // Built once, on first use, and shared by all streams; if that fails, make_bio keeps returning
    // null.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vellumgate replay stream");
        if (m) {
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
            BIO_meth_set_destroy(m, bio_destroy);
        }
        return m;
    }();
    return method;
}

}  // namespace

BioPtr ReplayStream::make_bio() {
    const BIO_METHOD* method = replay_method();
    if (!method) return nullptr;
    BioPtr bio(BIO_new(method));
    if (bio) BIO_set_data(bio.get(), this);
    return bio;
}

int ReplayStream::read(char* out, int len, bool& retry) {
    if (pos_ < hello_.size()) {
        // With 517 bytes held, a read of 5 leaves `pos_` at 5 and the next returns at most 512,
        // never mixing in socket data.
        const std::size_t n = std::min(hello_.size() - pos_, static_cast<std::size_t>(len));
        std::memcpy(out, hello_.data() + pos_, n);
        pos_ += n;
        // Replayed in full: the buffer is not needed again.
        if (pos_ == hello_.size()) {
            std::vector<std::uint8_t>().swap(hello_);
            pos_ = 0;
        }
        return static_cast<int>(n);
    }
    const ssize_t n = ::recv(fd_, out, static_cast<std::size_t>(len), MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
        eof_ = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) retry = true;
    return -1;
}

int ReplayStream::write(const char* in, int len, bool& retry) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE. A short
    // count is returned as it is.
    const ssize_t n = ::send(fd_, in, static_cast<std::size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) retry = true;
    return -1;
}

}  // namespace vellumgate
