// Any datagram a signer (or anyone on the path) sends must decode to a
// message or a codec error, never crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "remote_key/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellumgate::rsp;
    auto decoded = decode_message(ByteView(data, size));
    if (auto* m = std::get_if<RspMessage>(&decoded)) {
        // A decoded message re-encodes to the very same bytes, apart from
        // the reserved byte, which decoding ignores.
        if (HEADER_LEN + m->token.size() + m->payload.size() != size) std::abort();
        auto again = encode_message(*m);
        auto* bytes = std::get_if<Bytes>(&again);
        if (!bytes || bytes->size() != size) std::abort();
        for (std::size_t i = 0; i < size; ++i)
            if (i != 3 && (*bytes)[i] != data[i]) std::abort();
    } else {
        (void)to_string(std::get<RspCodecError>(decoded));
    }
    return 0;
}
