// How a connection's pump moves its bytes: a plain value taken from the
// configuration at start-up and handed to each pump by its connection.
#pragma once

#include <cstddef>

#include "config/settings.hpp"
#include "proxy/pipe_pool.hpp"

namespace vellumgate {

struct PumpSettings {
    // The most bytes each direction has in flight in its lent buffer.
    // COPY_BUFFER_BYTES: config/ owns its default and its range.
    std::size_t buffer_bytes = static_cast<std::size_t>(settings::number_default("COPY_BUFFER_BYTES"));
    // The most bytes a splicing direction has in its lent pipe: the kernel's
    // default pipe size (default_pipe_bytes()) unless SPLICE_PIPE_BYTES says
    // otherwise.
    std::size_t pipe_bytes = default_pipe_bytes();
    // relay() splices plain TCP through pipes; false: it copies as pump() does.
    bool splice = true;
};

}  // namespace vellumgate
