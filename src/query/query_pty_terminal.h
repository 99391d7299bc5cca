#pragma once
// The interactive terminal of an SSH session that was granted a
// pseudo-terminal: a prompt with the login name and the selected server's
// port and status, line editing with history and Tab completion of command
// names, redraws on window changes; finished lines go to the session.
//
// Threads: all work runs on m_Strand; transport completions are dispatched
// into it. The session calls read_line and write_lines from its own strand;
// both re-post here. Writes go out one at a time in the order they were
// asked for (echo, command replies and notifications may meet).

#include <array>
#include <boost/asio/strand.hpp>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "query/lineedit/input_buffer.h"
#include "query/query_transport.h"

class Query_Pty_Terminal : public Query_Terminal, public std::enable_shared_from_this<Query_Pty_Terminal> {
 public:
  static constexpr std::size_t kInputSize = 1500;
  static constexpr std::size_t kOutputSize = 8192;
  // Feeding stops when less room than this is left for the editor's answer.
  static constexpr std::size_t kOutputReserve = 5000;

  // Registers the resize handler with the transport (it holds the terminal
  // weakly).
  static std::shared_ptr<Query_Pty_Terminal> create(boost::asio::io_context& context, Query_Client& session,
                                                    std::weak_ptr<Query_Transport> transport, int width, int height);

  void read_line(ReadLineHandler handler) override;
  // Each line followed by "\r\n", in one transport write.
  void write_lines(const std::vector<std::string>& lines, WriteHandler handler) override;

 private:
  Query_Pty_Terminal(boost::asio::io_context& context, Query_Client& session,
                     std::weak_ptr<Query_Transport> transport, int width, int height);

  void beginLine(ReadLineHandler handler);
  void inputStep(ReadLineHandler handler);
  void onLineWritten(const boost::system::error_code& error, bool finished, ReadLineHandler handler);
  void onResize(int width, int height);
  std::string promptText() const;

  // Queues bytes for the transport; the handler runs on the strand.
  void send(std::shared_ptr<const std::string> bytes, WriteHandler handler);
  void sendNext();

  boost::asio::strand<boost::asio::io_context::executor_type> m_Strand;
  Query_Client& m_Session;  // the base holds the strong reference

  // strand
  std::unique_ptr<Linenoise::InputBuffer> m_Editor;  // one per line, none between lines
  Linenoise::LineHistory m_History;
  Linenoise::CompletionFunction m_Completion;
  int32_t m_LastResult = 0;
  int m_Width;
  int m_Height;
  std::array<char, kInputSize> m_Input{};
  uint64_t m_ReadPos = 0;
  uint64_t m_Filled = 0;
  std::array<char, kOutputSize> m_Output{};
  std::deque<std::pair<std::shared_ptr<const std::string>, WriteHandler>> m_Sends;
  bool m_Sending = false;
};

// The help topics of serverquerydocs_path (file names ending in ".txt",
// without it, sorted), read once per process; those longer than `word` that
// begin with it.
std::vector<std::string> queryCommandCompletions(const std::string& word);
