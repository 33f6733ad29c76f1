// ReplayStream: what the TLS library reads from and writes to on the
// terminate path. Reads return the ClientHello bytes already taken from the
// client first, then come from the socket; writes go straight to the socket.
// Exposed to OpenSSL as a BIO; the socket is non-blocking, so a read or write
// that cannot proceed reports "retry" and the caller waits for readiness.
#pragma once

#include <cstdint>
#include <vector>

#include "common/openssl_ptr.hpp"

namespace vellumgate {

class ReplayStream {
public:
    // `fd` stays owned by the caller and must outlive every BIO made here.
    ReplayStream(int fd, std::vector<std::uint8_t> hello) : fd_(fd), hello_(std::move(hello)) {}
    ReplayStream(const ReplayStream&) = delete;
    ReplayStream& operator=(const ReplayStream&) = delete;

    // A BIO reading and writing through this stream, which must outlive it.
    BioPtr make_bio();

    // True while replayed bytes remain unread.
    bool replaying() const { return pos_ < hello_.size(); }

    // For the BIO.
    int read(char* out, int len, bool& retry);
    int write(const char* in, int len, bool& retry);
    bool at_eof() const { return eof_; }

private:
    int fd_;
    std::vector<std::uint8_t> hello_;
    std::size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace vellumgate
