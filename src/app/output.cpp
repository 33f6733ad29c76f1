#include "app/output.hpp"

#include <unistd.h>

#include <cerrno>

namespace vellumgate {

void write_stdout(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    // Bounded: each round either writes something or gives up, except for
    // interrupted writes, which are retried a limited number of times.
    for (int interrupted = 0; left > 0 && interrupted < 64;) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) {
                ++interrupted;
                continue;
            }
            return;
        }
        if (n == 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace vellumgate
