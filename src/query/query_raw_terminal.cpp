/*
 * Cuts a byte stream into lines and writes lines back as one gathered write. A read first uses up
 * the bytes left in the buffer and starts a receive only when none remain; the receive's
 * completion calls the read again with the same handler. The partial line and the read position
 * are members, so both carry over between receives. A line already buffered completes inside the
 * call.
 */
#include "query/query_raw_terminal.h"

#include <cerrno>
#include <cstring>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"

namespace asio = boost::asio;

uint64_t queryBufferLimit() {
  uint64_t megabytes =
      MultiPurposeSingleton::instance().startParameters().getVariableAsUInt(start_param::query_buffer_mb);
  if (megabytes < 1) megabytes = 1;
  return megabytes * 1048576ull;
}

void Query_Raw_Terminal::read_line(ReadLineHandler handler) {
  const uint64_t limit = queryBufferLimit();
  for (;;) {
    if (m_ReadPos >= m_Filled) {
      // Carries a telnet skip over the buffer's end: with 0xFF as the last of 10 bytes the
      // position is 12, so 2 remains and the next receive is examined from index 2.
      m_ReadPos -= m_Filled;
      m_Filled = 0;
      auto transport = m_Transport.lock();
      if (!transport) {
        handler(asio::error::eof, std::string(), PACKET_FLAGS_NONE);
        return;
      }
      transport->read_some(m_Buffer.data(), m_Buffer.size(),
                           [self = shared_from_this(), handler = std::move(handler)](
                               const boost::system::error_code& error, std::size_t bytes) mutable {
                             self->onReceived(error, bytes, std::move(handler));
                           });
      return;
    }
    // Checked before the next byte is looked at, so a line of exactly the limit fails even if its
    // line feed follows.
    if (m_Line.size() >= limit) {
      handler(boost::system::error_code(EFAULT, boost::system::system_category()), std::string(), PACKET_FLAGS_NONE);
      return;
    }
    const auto byte = static_cast<unsigned char>(m_Buffer[m_ReadPos++]);
    switch (byte) {
      case 0x0A:
        if (m_Line.empty()) break;
        // Moves the bytes after the line feed to the front before the handler runs, because the
        // handler may start the next read at once.
        std::memmove(m_Buffer.data(), m_Buffer.data() + m_ReadPos, m_Filled - m_ReadPos);
        m_Filled -= m_ReadPos;
        m_ReadPos = 0;
        handler(boost::system::error_code(), std::exchange(m_Line, std::string()), PACKET_FLAGS_NONE);
        return;
      case 0xFF:
        // A line feed among the two skipped bytes does not end the line.
        m_ReadPos += 2;
        break;
      case 0x00:
      case 0x0D:
        break;
      default:
        m_Line.push_back(static_cast<char>(byte));
    }
  }
}

void Query_Raw_Terminal::onReceived(const boost::system::error_code& error, std::size_t bytes,
                                    ReadLineHandler handler) {
  if (error) {
    handler(error, std::string(), PACKET_FLAGS_NONE);
    return;
  }
  m_Filled += bytes;
  read_line(std::move(handler));
}

void Query_Raw_Terminal::write_lines(const std::vector<std::string>& lines, WriteHandler handler) {
  auto transport = m_Transport.lock();
  if (!transport) {
    handler(asio::error::eof);
    return;
  }
  QueryBufferList buffers;
  buffers.reserve(lines.size() * 2);
  for (const std::string& line : lines) {
    // The buffers point into the caller's strings, so `lines` must stay alive and unchanged until
    // the handler runs.
    buffers.push_back(asio::buffer(line));
    buffers.push_back(asio::buffer(kQueryRawLineEnd, 2));
  }
  transport->write(std::move(buffers), std::move(handler));
}
