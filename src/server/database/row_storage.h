#pragma once
// Compact store of result rows: records are packed back to back into large
// blocks instead of one allocation per value.
//
// A record holds the length of every column value as a 32-bit number, then
// the values' bytes; its size is rounded up to a multiple of 4 and a record
// never spans two blocks. Blocks double in size (16 KiB, 32 KiB, ... up to
// 1 GiB); a record too large for the next block gets a block of its own size.
//
// Threads: none; owned by one DatabaseQueryResult.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class RowStorage {
 public:
  // Appends one record; lengths are below 2^32 (checked by the caller).
  void append(const char* const* values, const uint64_t* lengths, size_t columns);
  void clear();
  // Empties the store but keeps its first block for the next records (a
  // store refilled batch after batch allocates once).
  void empty();

  // Cursor: rewind to the first record, step to the next one.
  void rewind();
  void advance(size_t columns);
  // Only a block kept by empty() can be without records.
  bool eof() const { return m_cursorBlock == m_blocks.size() || m_blocks[m_cursorBlock].used == 0; }
  // Current record; only while !eof().
  const char* current() const { return m_blocks[m_cursorBlock].memory.get() + m_cursorOffset; }

  uint64_t rowCount() const { return m_rowCount; }
  size_t blockCount() const { return m_blocks.size(); }
  size_t blockCapacity(size_t block) const { return m_blocks[block].capacity; }
  size_t blockUsed(size_t block) const { return m_blocks[block].used; }

  static size_t recordSize(const uint64_t* lengths, size_t columns);
  // Size of a stored record (read from its length fields).
  static size_t storedRecordSize(const char* record, size_t columns);

 private:
  struct Block {
    std::unique_ptr<char[]> memory;
    size_t used = 0;
    size_t capacity = 0;
  };
  void addBlock(size_t needed);

  std::vector<Block> m_blocks;
  size_t m_cursorBlock = 0;
  size_t m_cursorOffset = 0;
  uint64_t m_rowCount = 0;
};
