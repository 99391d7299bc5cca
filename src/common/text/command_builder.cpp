/*
 * Appends text to a chain of equal blocks. m_count is the one write position: byte i lives in
 * block i / kBlockSize at offset i % kBlockSize. The number methods convert to text and go through
 * addKeyValue, and all text ends up in appendRaw, which reserves room and copies. Reading walks
 * the blocks up to m_count, so reserved bytes that were not yet written stay out of the result.
 */
#include "common/text/command_builder.h"

#include <algorithm>
#include <cstring>

#include "common/text/command_escape.h"
#include "common/text/number_conversions.h"

CommandBuilder::CommandBuilder(std::string_view firstWord) { addToken(firstWord); }

// Needs a text of at least one byte, as 0 - 1 would wrap; appendSeparator tests m_count first.
char CommandBuilder::lastByte() const {
  const uint64_t last = m_count - 1;
  return m_blocks[last / kBlockSize][last % kBlockSize];
}

void CommandBuilder::appendSeparator() {
  if (m_count != 0 && lastByte() != '|') append(" ");
}

void CommandBuilder::addToken(std::string_view word) {
  if (word.empty()) return;
  appendSeparator();
  append(word);
}

void CommandBuilder::addKeyValue(std::string_view key, std::string_view value, bool escape) {
  if (value.empty()) {
    addToken(key);
    return;
  }
  std::string scratch;
  // May be a view of scratch, which therefore has to live until the last append.
  const std::string_view text = escape ? escapeToBuffer(value, scratch) : value;
  appendSeparator();
  reserve(key.size() + 1 + text.size());
  append(key);
  append("=");
  append(text);
}

void CommandBuilder::addUShort(std::string_view key, uint16_t value) {
  addKeyValue(key, strings::uint32_to_string(value), false);
}

void CommandBuilder::addUInt(std::string_view key, uint32_t value) {
  addKeyValue(key, strings::uint32_to_string(value), false);
}

void CommandBuilder::addInt(std::string_view key, int32_t value) {
  addKeyValue(key, strings::int32_to_string(value), false);
}

void CommandBuilder::addUInt64(std::string_view key, uint64_t value) {
  addKeyValue(key, strings::uint64_to_string(value), false);
}

void CommandBuilder::addFloat(std::string_view key, float value) {
  addKeyValue(key, strings::float_to_string(value), false);
}

void CommandBuilder::nextRecord() { append("|"); }

std::string CommandBuilder::str() const {
  std::string out;
  out.resize(m_count);
  for (uint64_t copied = 0; copied < m_count;) {
    const size_t n = std::min<uint64_t>(kBlockSize, m_count - copied);
    std::memcpy(out.data() + copied, m_blocks[copied / kBlockSize].get(), n);
    copied += n;
  }
  // "a|b||" becomes "a|b"; a text of "|" alone finds nothing to keep and becomes empty.
  const size_t keep = out.find_last_not_of('|');
  out.resize(keep == std::string::npos ? 0 : keep + 1);
  return out;
}

bool CommandBuilder::isSingleToken() const {
  for (uint64_t done = 0; done < m_count;) {
    const size_t n = std::min<uint64_t>(kBlockSize, m_count - done);
    const char* block = m_blocks[done / kBlockSize].get();
    if (std::memchr(block, ' ', n) || std::memchr(block, '|', n)) return false;
    done += n;
  }
  return true;
}

void CommandBuilder::reserve(size_t n) {
  // With m_count 2000 and n 100, one block holds 2048 of the 2100 bytes needed, so a second is
  // added.
  while (m_blocks.size() * kBlockSize < m_count + n) {
    m_blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlockSize));
  }
}

void CommandBuilder::appendRaw(const char* bytes, size_t n) {
  reserve(n);
  while (n > 0) {
    const size_t offset = m_count % kBlockSize;
    // In that same case 48 bytes fill the first block and the next round puts 52 into the second.
    const size_t chunk = std::min(n, kBlockSize - offset);
    std::memcpy(m_blocks[m_count / kBlockSize].get() + offset, bytes, chunk);
    m_count += chunk;
    bytes += chunk;
    n -= chunk;
  }
}

void CommandBuilder::clear() {
  m_blocks.clear();
  m_count = 0;
}

void CommandBuilder::reset(std::string_view firstWord) {
  clear();
  addToken(firstWord);
}

void CommandBuilder::freeStorage() {
  // clear() would keep the vector's capacity; the swapped temporary takes it along and frees it.
  std::vector<std::unique_ptr<char[]>>().swap(m_blocks);
  m_count = 0;
}
