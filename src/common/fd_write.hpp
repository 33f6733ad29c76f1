// Writing a whole text to a descriptor with write(2): standard output (log
// lines, help, banner) and standard error (the fatal report).
#pragma once

#include <string_view>

namespace vellumgate {

// Writes all of `bytes` to `fd`, in as few write(2) calls as the descriptor
// takes. Interrupted writes are retried a bounded number of times; any other
// failure, or a write that takes nothing, gives up silently: callers write
// text that the process can do without (logs, reports).
void write_all_fd(int fd, std::string_view bytes);

}  // namespace vellumgate
