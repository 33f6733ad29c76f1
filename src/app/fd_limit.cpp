#include "app/fd_limit.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace vellumgate {
namespace {

// Standard streams, listeners, the metrics endpoint, epoll and wake-up
// descriptors per worker, and the blocking pool's lookups and queries.
constexpr std::uint64_t FIXED_RESERVE = 64;

}  // namespace

std::uint64_t raise_descriptor_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    if (lim.rlim_cur != lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur == RLIM_INFINITY ? std::uint64_t{1} << 20 : static_cast<std::uint64_t>(lim.rlim_cur);
}

std::uint64_t default_max_connections(std::uint64_t descriptor_limit, std::uint64_t signer_in_flight) {
    if (descriptor_limit <= FIXED_RESERVE) return 1;
    const std::uint64_t left = descriptor_limit - FIXED_RESERVE;
    const std::uint64_t signers = std::min(signer_in_flight, left / 4);
    return std::max<std::uint64_t>(1, (left - signers) / 2);
}

}  // namespace vellumgate
