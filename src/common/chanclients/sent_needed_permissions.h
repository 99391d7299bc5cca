#pragma once
// The needed-permission values last sent to one client, by permission id.
// Only values that differ from the permission's default are kept (a client
// is told a value only when it differs from what it holds, and it starts
// from the defaults), in a list sorted by id: most clients hold a handful,
// so a map node per entry would cost more than the entries.
//
// Threads: none of its own; the owner's lock (the virtual server's) guards it.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

class SentNeededPermissions {
 public:
  // The value last sent for `id`, or `defaultValue` when none other was.
  int32_t get(uint32_t id, int32_t defaultValue) const {
    const auto it = find(id);
    return it != m_values.end() && it->first == id ? it->second : defaultValue;
  }
  // Records `value` as sent for `id`; the default is not stored.
  void set(uint32_t id, int32_t value, int32_t defaultValue) {
    auto it = find(id);
    const bool present = it != m_values.end() && it->first == id;
    if (value == defaultValue) {
      if (present) m_values.erase(it);
    } else if (present) {
      it->second = value;
    } else {
      m_values.insert(it, {id, value});
    }
  }
  size_t size() const { return m_values.size(); }

 private:
  using Entry = std::pair<uint32_t, int32_t>;
  static bool before(const Entry& entry, uint32_t id) { return entry.first < id; }
  std::vector<Entry>::const_iterator find(uint32_t id) const {
    return std::lower_bound(m_values.begin(), m_values.end(), id, before);
  }
  std::vector<Entry>::iterator find(uint32_t id) {
    return std::lower_bound(m_values.begin(), m_values.end(), id, before);
  }

  std::vector<Entry> m_values;  // sorted by id
};
