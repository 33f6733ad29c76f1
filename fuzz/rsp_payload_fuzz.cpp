// The payload decoders that read signer replies: chain payloads, error
// payloads and POW_REQUIRED challenges. None may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "remote_key/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vellumgate::rsp;
    ByteView payload(data, size);

    auto chain = decode_chain_payload(payload);
    if (auto* certs = std::get_if<std::vector<Bytes>>(&chain)) {
        // What decodes re-encodes to the same payload.
        auto again = encode_chain_payload(*certs);
        auto* bytes = std::get_if<Bytes>(&again);
        if (certs->empty() || !bytes || *bytes != Bytes(data, data + size)) std::abort();
    }

    auto error = decode_error_payload(payload);
    if (error.status.empty()) std::abort();

    if (auto challenge = decode_pow_challenge(payload)) {
        if (size < 4 + challenge->challenge.size()) std::abort();
        auto answer = encode_pow_answer(challenge->challenge, 0, "h");
        if (answer.size() != 10 + challenge->challenge.size()) std::abort();
    }
    return 0;
}
