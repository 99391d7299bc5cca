#pragma once
// The row-handing part of a bulk-insert row source as the plug-ins call it:
// the next of `rows` goes out as values and lengths.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plugintest {

// 1 with the next row handed out, 0 once every row is out.
inline int32_t handOutRow(const std::vector<std::vector<std::string>>& rows, size_t& next, const char** values,
                          int32_t* lengths) {
  if (next == rows.size()) return 0;
  const auto& row = rows[next++];
  for (size_t i = 0; i < row.size(); ++i) {
    values[i] = row[i].data();
    lengths[i] = static_cast<int32_t>(row[i].size());
  }
  return 1;
}

}  // namespace plugintest
