/*
 * Answers every chain query with an error, without contacting any signer.
 */
#include "tls/chain_source.hpp"

namespace vellumgate {

Result<DerChain> fetch_chain_from_signer(const RemoteKeyConfig&, const std::string&) {
    return Error("certificate queries are not available in this build");
}

}  // namespace vellumgate
