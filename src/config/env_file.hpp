// Environment files as systemd's EnvironmentFile= and Docker's --env-file
// read them: one NAME=value per line; blank lines and lines starting with
// "#" or ";" are comments; white space around the name and the value is
// dropped; a value wholly inside double quotes (with \" and \\ escapes) or
// single quotes (taken as written) loses its quotes; "export " before the
// name is allowed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace vellumgate {

using EnvAssignments = std::vector<std::pair<std::string, std::string>>;

// The assignments of `text` in file order. A line that is neither a comment
// nor NAME=value with a name of letters, digits and "_" (not starting with a
// digit), or a quote left open, is an error naming its line.
Result<EnvAssignments> parse_env_file(std::string_view text);

// The same from the file at `path`, read now; the errors carry the path.
Result<EnvAssignments> read_env_file(const std::string& path);

}  // namespace vellumgate
