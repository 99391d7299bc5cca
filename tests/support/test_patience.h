#pragma once
// How long tests wait for an event before they give up. Sanitizer builds run
// several times slower (the server's puzzle tables alone take seconds), so
// scripts/sanitize.sh sets KL3_TEST_SLOWDOWN and every deadline stretches by
// it. A wait returns as soon as its event comes, so a long deadline never
// slows a passing test.

#include <chrono>
#include <cstdlib>

// KL3_TEST_SLOWDOWN (1 to 50), 1 when unset or not a number.
inline int testSlowdown() {
  static const int factor = [] {
    const char* text = std::getenv("KL3_TEST_SLOWDOWN");
    const int value = text != nullptr ? std::atoi(text) : 1;
    return value >= 1 && value <= 50 ? value : 1;
  }();
  return factor;
}

// `deadline` stretched for this build.
template <typename Duration>
Duration patience(Duration deadline) {
  return deadline * testSlowdown();
}
