#pragma once
// The structure check of an update archive, entry by entry, without
// decompressing anything: every entry inside one "Velmur for Mac.app/" folder,
// no links, no path tricks, no encryption, no duplicates, bounded sizes, local
// and central headers in agreement, nothing hidden between or after them.
#include <filesystem>

#include "update_core/update_failure.hpp"

namespace update_core::ZipInventory {

// Returns when the archive may be extracted. Every rejection is
// "The update archive has an unsafe or unexpected layout."; file errors pass
// through as they are.
[[nodiscard]] Result<void> validate(const std::filesystem::path& archive);

}  // namespace update_core::ZipInventory
