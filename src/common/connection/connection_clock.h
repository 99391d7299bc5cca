#pragma once
// The clocks a connection reads: monotonic milliseconds for timing and wall
// seconds for the address-change rule. Tests hand in their own.

#include <chrono>
#include <cstdint>
#include <functional>

struct ConnectionClock {
  std::function<uint64_t()> steadyMs = [] {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
  };
  std::function<int64_t()> wallSeconds = [] {
    return static_cast<int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
};
