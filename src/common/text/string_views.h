#pragma once
// Splitting and joining text without copying the pieces.

#include <string>
#include <string_view>
#include <vector>

namespace strings {

// Pieces between `delimiter` bytes, empty pieces included ("a,,b" gives a,
// "", b; "," gives two empty pieces). An empty text gives no pieces. The
// views point into the caller's text.
std::vector<std::string_view> split_view(std::string_view text, char delimiter);

// The pieces with `separator` between each two neighbours.
std::string join_views(const std::vector<std::string_view>& pieces, std::string_view separator);

}  // namespace strings
