#include "ovix/core.hpp"

namespace ovix {
// Anchor translation unit so the core library is never empty.
std::string_view library_version() { return core_version; }
}  // namespace ovix
