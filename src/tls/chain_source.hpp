// Where a terminate route's chain comes from when it is named rather than
// read from a file: the signer's certificate query.
#pragma once

#include <string>

#include "common/error.hpp"
#include "remote_key/config.hpp"
#include "tls/certified_key.hpp"

namespace vellumgate {

// Blocking: one certificate query (with its proof of work when asked).
Result<DerChain> fetch_chain_from_signer(const RemoteKeyConfig& cfg, const std::string& name);

}  // namespace vellumgate
