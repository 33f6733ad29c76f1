/*
 * Supplies the zero-byte write error under its own category, which errno_of reads as 0.
 */
#include "common/stream.hpp"

#include <string>

namespace vellumgate {
namespace {

class WriteZeroCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "vellumgate.pump"; }
    std::string message(int) const override { return "failed to write whole buffer"; }
};

}  // namespace

std::error_code write_zero_error() {
    // Error codes point at their category, so it must outlive them.
    static const WriteZeroCategory category;
    return {1, category};
}

}  // namespace vellumgate
