#pragma once
// The interactive terminal of an SSH session that was granted a
// pseudo-terminal: a prompt with the login name and the selected server's
// port and status, line editing with history and Tab completion of command
// names, redraws on window changes; finished lines go to the session.
//
// It runs as one loop (pump) on its strand: every transport completion, every
// request of the session and every window change is posted to the strand and
// then runs the loop, which never calls itself. So nothing that is queued,
// however much, deepens the stack, and no completion re-enters the call that
// started it.
//
// What it holds for its peer is bounded: one write at a time, and while it is
// out no more input is fed to the editor (a peer that does not read stops
// being read); window changes only store the size, and one redraw for the
// latest size goes out when the transport takes the next write; the session
// hands over one batch of lines at a time (it bounds what it queues itself).
//
// Threads: all state below is the strand's; read_line, write_lines and the
// resize handler re-post there.

#include <array>
#include <boost/asio/strand.hpp>
#include <functional>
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

  // The prompt text for the next line (asked at every read_line).
  using PromptSource = std::function<std::string()>;

  // Registers the resize handler with the transport (it holds the terminal
  // weakly).
  static std::shared_ptr<Query_Pty_Terminal> create(boost::asio::io_context& context, PromptSource prompt,
                                                    const std::weak_ptr<Query_Transport>& transport, int width,
                                                    int height);

  void read_line(ReadLineHandler handler) override;
  // Each line followed by "\r\n", in one transport write. A second call
  // before the first completed ends at once with operation_not_supported.
  void write_lines(const std::vector<std::string>& lines, WriteHandler handler) override;

 private:
  // What the write in flight carries; its completion decides what follows.
  enum class Output { none, prompt, echo, redraw, lines };

  Query_Pty_Terminal(boost::asio::io_context& context, PromptSource prompt, std::weak_ptr<Query_Transport> transport,
                     int width, int height);

  void pump();
  // True when the loop may go on at once (a fresh prompt is due).
  bool finishLine();
  void startWrite(Output kind, std::string bytes);
  void onWritten(const boost::system::error_code& error);
  void startReceive();
  void onReceived(const boost::system::error_code& error, std::size_t bytes);
  void onResize(int width, int height);
  void failRead(const boost::system::error_code& error);

  boost::asio::strand<boost::asio::io_context::executor_type> m_Strand;
  PromptSource m_Prompt;

  // strand
  std::unique_ptr<Linenoise::InputBuffer> m_Editor;  // one per line, none between lines
  Linenoise::LineHistory m_History;
  Linenoise::CompletionFunction m_Completion;
  int32_t m_LastResult = 0;
  int m_Width;
  int m_Height;
  bool m_ResizePending = false;
  ReadLineHandler m_ReadHandler;  // the read_line in progress; empty when none
  bool m_LineDone = false;        // the editor finished; delivered once its echo is out
  std::array<char, kInputSize> m_Input{};
  uint64_t m_ReadPos = 0;
  uint64_t m_Filled = 0;
  bool m_Receiving = false;  // a read_some is out (it owns m_Input until it completes)
  std::array<char, kOutputSize> m_Output{};
  Output m_Writing = Output::none;
  std::string m_WriteBytes;  // the bytes of the write in flight
  std::string m_LinesBytes;  // the session's lines, waiting for their write
  WriteHandler m_LinesHandler;
};

// The prompt of a session: "<login name>> ", or with a selected server
// "<login name>@<voice port>(<server id>):<status>> ".
std::string queryPromptText(const std::string& loginName, uint64_t serverId, const std::string& voicePort,
                            int32_t serverStatus);

// The help topics of serverquerydocs_path (file names ending in ".txt",
// without it, sorted), read once per process; those longer than `word` that
// begin with it.
std::vector<std::string> queryCommandCompletions(const std::string& word);
