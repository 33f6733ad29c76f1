// How a connection's pump moves its bytes: a plain value taken from the
// configuration at start-up and handed to each pump by its connection.
#pragma once

#include <cstddef>

#include "config/settings.hpp"

namespace vellumgate {

struct PumpSettings {
    // The most bytes each direction has in flight (its lent buffer or pipe).
    // COPY_BUFFER_BYTES: config/ owns its default and its range.
    std::size_t buffer_bytes = static_cast<std::size_t>(settings::number_default("COPY_BUFFER_BYTES"));
    // relay() splices plain TCP through pipes; false: it copies as pump() does.
    bool splice = true;
};

}  // namespace vellumgate
