#pragma once
// The clocks an identity proof check reads; tests hand in their own.
//
// Threads: a value type; each holder owns its copy.

#include <cstdint>
#include <functional>

struct IdentityProofClocks {
  std::function<int64_t()> monotonicSeconds;  // list age; empty: the steady clock
  std::function<int64_t()> wallSeconds;       // certificate times; empty: the system clock
};
