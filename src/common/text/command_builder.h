#pragma once
// Builds command, notify and reply lines of the query text format: tokens
// separated by one blank, "|" between records, values escaped on request.
//
// The text grows in fixed 2048-byte blocks that are never moved or resized,
// so a reply of many thousand records never copies what it already holds;
// str() copies it out once. A builder belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CommandBuilder {
 public:
  static constexpr size_t kBlockSize = 2048;

  CommandBuilder() = default;
  // A builder that starts with `firstWord` (nothing when it is empty).
  explicit CommandBuilder(std::string_view firstWord);

  // A blank (unless the text is empty or ends a record), then the word as it
  // is. An empty word adds nothing.
  void addToken(std::string_view word);
  // key=value, the value escaped when `escape` is set; an empty value gives
  // the key alone.
  void addKeyValue(std::string_view key, std::string_view value, bool escape);
  void addUShort(std::string_view key, uint16_t value);
  void addUInt(std::string_view key, uint32_t value);
  void addInt(std::string_view key, int32_t value);
  void addUInt64(std::string_view key, uint64_t value);
  // Fixed point with four fraction digits.
  void addFloat(std::string_view key, float value);
  void nextRecord();

  // The text without trailing "|".
  std::string str() const;
  // True when the text holds no blank and no "|" (an empty text too): a
  // reply holding just its first word.
  bool isSingleToken() const;
  size_t size() const { return m_count; }
  size_t blockCount() const { return m_blocks.size(); }

  // Makes room for `n` more bytes; appendRaw copies bytes as they are (no
  // separator, no escaping) and grows the storage itself when needed.
  void reserve(size_t n);
  void appendRaw(const char* bytes, size_t n);

  // Empties the text; keeps the block list's own capacity.
  void clear();
  // clear(), then addToken(firstWord).
  void reset(std::string_view firstWord);
  // Empties the text and gives all storage back.
  void freeStorage();
  void destroy() { freeStorage(); }

 private:
  void appendSeparator();
  char lastByte() const;
  void append(std::string_view bytes) { appendRaw(bytes.data(), bytes.size()); }

  uint64_t m_count = 0;
  std::vector<std::unique_ptr<char[]>> m_blocks;
};
