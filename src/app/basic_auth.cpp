#include "app/basic_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <vector>

namespace vellumgate {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int length; encode in bounded chunks that are a
    // multiple of 3 bytes so only the last one is padded.
    constexpr std::size_t CHUNK = 3 * 1024;
    std::vector<unsigned char> buffer(4 * CHUNK / 3 + 1);
    do {
        std::size_t n = std::min(CHUNK, bytes.size());
        int written = EVP_EncodeBlock(buffer.data(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(n));
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(written));
        bytes.remove_prefix(n);
    } while (!bytes.empty());
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return out;
}

std::string expected_authorization(const BasicAuth& auth) {
    std::string credentials = auth.user + ":" + auth.password;
    std::string value = "Basic " + base64_encode(credentials);
    OPENSSL_cleanse(credentials.data(), credentials.size());
    return value;
}

}  // namespace vellumgate
