/*
 * Keeps numbers, low byte first, and length-prefixed text in a growing byte array, with one
 * cursor, m_Position, shared by reads and writes. Writes end in writeBytes, which overwrites at
 * the cursor and grows the array when needed; reads call ensure before they touch a byte or move
 * the cursor.
 */
#include "lookup/io_buffer.h"

#include <cstring>

#include "lookup/kl3a_exceptions.h"

void IOBuffer::writeBytes(const void* data, size_t length) {
  if (m_Bytes.size() < m_Position + length) m_Bytes.resize(m_Position + length);
  if (length != 0) std::memcpy(m_Bytes.data() + m_Position, data, length);
  m_Position += static_cast<uint32_t>(length);
}

void IOBuffer::writeByte(uint8_t value) { writeBytes(&value, 1); }

void IOBuffer::writeU16(uint16_t value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  writeBytes(bytes, 2);
}

void IOBuffer::writeU32(uint32_t value) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  writeBytes(bytes, 4);
}

void IOBuffer::writeLength(uint32_t value) {
  // Seven bits go out per byte, lowest first, and the top bit says that more follow: 300 becomes
  // 0xAC 0x02.
  while (value >= 0x80) {
    writeByte(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  writeByte(static_cast<uint8_t>(value));
}

void IOBuffer::writeString(std::string_view text) {
  writeLength(static_cast<uint32_t>(text.size()));
  writeBytes(text.data(), text.size());
}

void IOBuffer::ensure(size_t count) const {
  // The first test keeps the subtraction from wrapping when the cursor is past the end.
  if (m_Position > m_Bytes.size() || m_Bytes.size() - m_Position < count)
    throw KL3AIOBufferException("Read beyond eof");
}

uint8_t IOBuffer::readByte() {
  ensure(1);
  return m_Bytes[m_Position++];
}

uint16_t IOBuffer::readU16() {
  ensure(2);
  const uint16_t value = static_cast<uint16_t>(m_Bytes[m_Position] | (m_Bytes[m_Position + 1] << 8));
  m_Position += 2;
  return value;
}

uint32_t IOBuffer::readU32() {
  ensure(4);
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | m_Bytes[m_Position + i];
  m_Position += 4;
  return value;
}

void IOBuffer::assign(const uint8_t* data, size_t length) {
  m_Bytes.assign(data, data + length);
  m_Position = 0;
}
