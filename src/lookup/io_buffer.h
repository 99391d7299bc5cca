#pragma once
// The byte buffer the announcer builds and parses its datagrams in: a
// growable vector with one position that writes and reads both advance.
// Integers are little-endian; lengths are LEB128 of an unsigned 32-bit value.
//
// Threads: none; one owner at a time.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

class IOBuffer {
 public:
  void reserve(size_t bytes) { m_Bytes.reserve(bytes); }

  void writeByte(uint8_t value);
  void writeU16(uint16_t value);
  void writeU32(uint32_t value);
  void writeLength(uint32_t value);
  void writeBytes(const void* data, size_t length);
  // LEB128 length of the byte count, then the bytes.
  void writeString(std::string_view text);

  // Raises KL3AIOBufferException "Read beyond eof" when fewer than `count`
  // bytes remain after the position; the position is left as it was.
  void ensure(size_t count) const;
  uint8_t readByte();
  uint16_t readU16();
  uint32_t readU32();

  const std::vector<uint8_t>& bytes() const { return m_Bytes; }
  uint32_t position() const { return m_Position; }
  void setPosition(uint32_t position) { m_Position = position; }
  // Replaces the content (a received datagram) and rewinds.
  void assign(const uint8_t* data, size_t length);

 private:
  std::vector<uint8_t> m_Bytes;
  uint32_t m_Position = 0;
};
