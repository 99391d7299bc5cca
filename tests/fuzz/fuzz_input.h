#pragma once
// The input format of the fuzz targets that take a sequence of messages (one
// datagram, one packet, one chunk each): records of a 2-byte big-endian length
// and that many bytes. A last record shorter than its length takes what is
// left, so every input is a valid sequence. tests/support/traffic_recorder.h
// writes this format.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class FuzzRecords {
 public:
  FuzzRecords(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}

  bool done() const { return m_at >= m_size; }
  // The next record; empty once done.
  std::vector<uint8_t> next() {
    if (m_size - m_at < 2) {
      m_at = m_size;
      return {};
    }
    size_t length = (size_t{m_data[m_at]} << 8) | m_data[m_at + 1];
    m_at += 2;
    if (length > m_size - m_at) length = m_size - m_at;
    // Sized, then filled: for a record made by the range constructor, gcc 12
    // warns that the caller's later free of it frees a pointer at an offset
    // of 1 to 65535 (-Wfree-nonheap-object, a false positive). A pragma here
    // cannot silence it: the warning lands in each caller.
    std::vector<uint8_t> record(length);
    std::copy_n(m_data + m_at, length, record.begin());
    m_at += length;
    return record;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};
