#pragma once
// The capital/small letter pairs behind strings::utf8_to_lower. Two parallel
// arrays, each ended by a 0 entry; lookup walks from the start and the first
// match wins.

#include <cstddef>
#include <cstdint>

namespace strings::detail {

inline constexpr size_t kCaseTablePairs = 666;

extern const uint32_t kCapitalLetters[kCaseTablePairs + 1];
extern const uint32_t kSmallLetters[kCaseTablePairs + 1];

}  // namespace strings::detail
