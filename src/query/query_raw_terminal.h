#pragma once
// Lines over a plain byte stream: input lines end at line feed; carriage
// return and NUL are dropped; 0xFF and the two bytes after it (a telnet
// command) are dropped; empty lines are skipped. Output lines end in "\n\r".
//
// Threads: the session calls read_line and write_lines one at a time each;
// the input buffer and the current line belong to the one read in flight.

#include <array>

#include "query/query_transport.h"

class Query_Raw_Terminal : public Query_Terminal, public std::enable_shared_from_this<Query_Raw_Terminal> {
 public:
  static constexpr std::size_t kBufferSize = 1500;

  using Query_Terminal::Query_Terminal;

  // Completes with a line, or with the receive error, or with EFAULT when
  // the line reaches `query_buffer_mb` MiB (at least 1 MiB).
  void read_line(ReadLineHandler handler) override;
  void write_lines(const std::vector<std::string>& lines, WriteHandler handler) override;

 private:
  void onReceived(const boost::system::error_code& error, std::size_t bytes, ReadLineHandler handler);

  std::array<char, kBufferSize> m_Buffer{};
  // Next byte to examine; may pass m_Filled by up to 2 while a telnet
  // command is still to be skipped in the next receive.
  uint64_t m_ReadPos = 0;
  uint64_t m_Filled = 0;
  std::string m_Line;
};

// max(query_buffer_mb, 1) MiB: the byte limit of one input line, and of the
// output a session queues behind a write its peer has not taken yet.
uint64_t queryBufferLimit();
