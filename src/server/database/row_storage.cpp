/*
 * Packs rows into growing memory blocks and walks them again with a cursor made of a block number
 * and an offset. Appending writes only at the end of the last block, which keeps the rows in
 * order. Records don't hold their column count, so reading must use the same count as writing, or
 * the computed sizes no longer lead to the next record.
 */
#include "server/database/row_storage.h"

#include <algorithm>
#include <cstring>

namespace {
// A row without columns still takes 4 bytes, so every row can be walked.
size_t roundUp4(size_t size) { return size == 0 ? 4 : (size + 3) & ~static_cast<size_t>(3); }
}  // namespace

// For two columns of 3 and 0 bytes this is 8 bytes of lengths plus 3 of data, 11, rounded up to
// 12.
size_t RowStorage::recordSize(const uint64_t* lengths, size_t columns) {
  size_t size = 4 * columns;
  for (size_t i = 0; i < columns; ++i) size += static_cast<size_t>(lengths[i]);
  return roundUp4(size);
}

size_t RowStorage::storedRecordSize(const char* record, size_t columns) {
  size_t size = 4 * columns;
  for (size_t i = 0; i < columns; ++i) {
    uint32_t length;
    std::memcpy(&length, record + 4 * i, sizeof length);
    size += length;
  }
  return roundUp4(size);
}

void RowStorage::addBlock(size_t needed) {
  // The first block has exponent 13: a record below 8192 bytes gets a block of 16384, while one of
  // 9000 gets exactly 9000. Each further block raises the exponent by one until it stops at 29,
  // which gives blocks of 1 GiB.
  const size_t exponent = std::min<size_t>(m_blocks.size() + 13, 29);
  const size_t capacity = needed >= (size_t{1} << exponent) ? needed : size_t{1} << (exponent + 1);
  Block block;
  block.memory = std::make_unique_for_overwrite<char[]>(capacity);  // rows are written before they are read
  block.capacity = capacity;
  m_blocks.push_back(std::move(block));
}

void RowStorage::append(const char* const* values, const uint64_t* lengths, size_t columns) {
  const size_t size = recordSize(lengths, columns);
  if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().used < size) addBlock(size);
  Block& block = m_blocks.back();
  char* out = block.memory.get() + block.used;
  for (size_t i = 0; i < columns; ++i) {
    const uint32_t length = static_cast<uint32_t>(lengths[i]);
    std::memcpy(out + 4 * i, &length, sizeof length);
  }
  char* data = out + 4 * columns;
  for (size_t i = 0; i < columns; ++i) {
    // A value of length 0 is never read, so its pointer may be null.
    if (lengths[i] != 0) std::memcpy(data, values[i], static_cast<size_t>(lengths[i]));
    data += lengths[i];
  }
  // Padding bytes are zeroed so a record never carries stale memory.
  std::memset(data, 0, static_cast<size_t>(out + size - data));
  block.used += size;
  ++m_rowCount;
}

void RowStorage::clear() {
  m_blocks.clear();
  m_cursorBlock = 0;
  m_cursorOffset = 0;
  m_rowCount = 0;
}

void RowStorage::empty() {
  if (m_blocks.size() > 1) m_blocks.resize(1);
  if (!m_blocks.empty()) m_blocks.front().used = 0;
  m_cursorBlock = 0;
  m_cursorOffset = 0;
  m_rowCount = 0;
}

void RowStorage::rewind() {
  m_cursorBlock = 0;
  m_cursorOffset = 0;
}

void RowStorage::advance(size_t columns) {
  m_cursorOffset += storedRecordSize(current(), columns);
  // Leaving the last block makes m_cursorBlock equal to the number of blocks, which is what eof()
  // tests for.
  if (m_cursorOffset >= m_blocks[m_cursorBlock].used) {
    ++m_cursorBlock;
    m_cursorOffset = 0;
  }
}
