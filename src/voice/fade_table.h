#pragma once
// Gains of the fade-in and fade-out at the edges of a talk burst (Q15).

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr size_t kFadeTableSize = 480;
extern const std::array<uint16_t, kFadeTableSize> kFadeTable;
