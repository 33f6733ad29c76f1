// Signatures for each RSP algorithm code, made with OpenSSL:
//   1 EcdsaP256Sha256, 2 EcdsaP384Sha384  ECDSA, DER-encoded, over the whole message
//   3 Ed25519                             pure Ed25519 over the message
//   4-6 RsaPkcs1Sha256/384/512            RSASSA-PKCS1-v1_5
//   7-9 RsaPssSha256/384/512              RSASSA-PSS, MGF1 with the same hash, salt = hash length
#pragma once

#include <cstdint>

#include "common/error.hpp"
#include "common/openssl_ptr.hpp"
#include "remote_key/codec.hpp"

namespace vellumgate::signer {

// Whether `key` can make signatures of algorithm `code` (unknown codes: no).
bool key_supports(EVP_PKEY* key, std::uint8_t code);

// Signs `message` with `key` as `code` says. The caller checked key_supports.
Result<rsp::Bytes> sign_message(EVP_PKEY* key, std::uint8_t code, rsp::ByteView message);

}  // namespace vellumgate::signer
