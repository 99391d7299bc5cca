// The median the benchmarks compare rounds by (the upper one of an even
// count); `values` must not be empty.
#pragma once

#include <algorithm>
#include <vector>

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}
