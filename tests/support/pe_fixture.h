#pragma once
// A tiny Windows executable image (PE32+, one ".rsrc" section) whose only
// content is a version resource, for tests of the version reader.

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavo::testing {

// The image holds the fixed file version `file_version` and one string
// table with `strings` (UTF-8 names and values, in this order).
std::string BuildPeWithVersion(const std::vector<std::pair<std::string, std::string>>& strings,
                               std::array<uint16_t, 4> file_version = {1, 2, 3, 4});

}  // namespace kavo::testing
