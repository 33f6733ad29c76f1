/*
 * Sends informational text straight to the standard output descriptor.
 */
#include "app/output.hpp"

#include <unistd.h>

#include "common/fd_write.hpp"

namespace vellumgate {

void write_stdout(std::string_view text) { write_all_fd(STDOUT_FILENO, text); }

}  // namespace vellumgate
