// Text for standard output that is not a log line (help, version, banner).
#pragma once

#include <string_view>

namespace vellumgate {

// Writes all of `text` to standard output with write(2), in order with the
// log lines. A failed write (closed pipe, full disk) is ignored: the text is
// informational and the process goes on.
void write_stdout(std::string_view text);

}  // namespace vellumgate
