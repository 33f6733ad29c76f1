#include "common/fd_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace vellumgate {

void write_all_fd(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    // Bounded: each round either writes something or gives up, except for
    // interrupted writes, which are retried a limited number of times.
    for (int interrupted = 0; left > 0 && interrupted < 64;) {
        ssize_t n = ::write(fd, p, left);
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
