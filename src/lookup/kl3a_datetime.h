#pragma once
// Wall-clock seconds for the announcer's socket layer and exchange thread.

#include <cstdint>

namespace KL3ADateTime {
// Whole seconds since 1970; logs at CRITICAL when the system has no time.
int64_t getTime();
}  // namespace KL3ADateTime
