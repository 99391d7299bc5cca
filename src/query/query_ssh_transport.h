#pragma once
// A ServerQuery connection over SSH: key exchange, password login through
// the session's own `login` command, one session channel, an optional
// pseudo-terminal, the shell request, then channel data in both directions.
// An exec request ("ssh host 'version'") instead of the shell gives its text
// to the session as the lines it reads, and nothing after them: the command
// runs as the logged-in session's ServerQuery lines, never as a program. A
// session whose input ended (those lines, or the peer's end of a piped
// input) and every session that ends in order send exit status 0 first.
// The SSH library never blocks a pool thread: every call is non-blocking and
// the transport waits for the socket's readiness through the I/O context
// instead, also while shutdown drains what the peer still sends.
//
// Threads: every step, read, write and window change runs on m_Strand; calls
// from elsewhere re-post themselves there with a strong reference. The SSH
// library is only called on the strand; its window-change callback runs
// inside a read (on the strand) and only posts. Read and write handlers are
// always posted to the strand, never run inside the call that started them.

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "query/query_raw_transport.h"
#include "ssh/kl3_ssh.h"

class Query_Ssh_Transport : public Query_Network_Transport {
 public:
  // Takes ownership of `session`, which already runs on a copy of the
  // socket's descriptor and is non-blocking.
  Query_Ssh_Transport(boost::asio::io_context& context, boost::asio::ip::tcp::socket socket, ssh_session session);
  ~Query_Ssh_Transport() override;

  // Reports {2, width, height} after a granted terminal request, {1, 0, 0}
  // otherwise; errors: EFAULT (key exchange failed, or the login refused the
  // peer), end of file (the peer went before the shell request).
  void start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) override;
  // Ends the connection without a disconnect message; after a shutdown it
  // leaves the rest to the drain, which ends by its deadline. Once the
  // session's input has ended it is the session's orderly end: shutdown.
  void close() override;
  void read_some(void* buffer, std::size_t capacity, ReadHandler handler) override;
  // One write at a time: a second one while the first is pending ends at
  // once with EOPNOTSUPP and leaves the first alone.
  void write(QueryBufferList buffers, WriteHandler handler) override;
  void set_resize_handler(ResizeHandler handler) override;
  // Exit status 0, end of file and close on the channel, then at most kDrainTime of
  // answering what the peer still sends. Returns at once: the drain waits
  // for the socket through the I/O context, keeping the transport alive
  // until the peer has gone or the time is up.
  void shutdown() override;

  static constexpr std::chrono::milliseconds kDrainTime{500};

 private:
  struct StartState {
    std::shared_ptr<Query_Client> owner;
    ReadyHandler ready;
    Query_Terminal_Properties properties{Query_Terminal_Kind::None, -1, -1};
  };
  using StartStatePtr = std::shared_ptr<StartState>;
  using Message = std::shared_ptr<ssh_message_struct>;
  using MessageStep = void (Query_Ssh_Transport::*)(const StartStatePtr&, const Message&);

  std::shared_ptr<Query_Ssh_Transport> self() {
    return std::static_pointer_cast<Query_Ssh_Transport>(shared_from_this());
  }
  // A read or a write waiting for the socket. Any library call may take in
  // what the socket holds, also what the other side waits for (a window
  // adjustment for the write, channel data for the read): the socket is then
  // quiet, and the side that waits must be woken by the side that called.
  // Only a wait for input is woken so: output leaves the socket's room for
  // the next writer in the kernel, where a wait for writing sees it.
  struct SocketWait {
    std::shared_ptr<bool> done;
    std::function<void()> again;
  };
  // Runs `again` once the socket is readable (or writable), or `failed` with
  // the wait's error. Readiness that came before the wait is seen too: the
  // library may have left bytes in the socket. A wait kept in `slot` can be
  // ended early by `wake`.
  void waitFor(bool writable, SocketWait* slot, const std::function<void()>& again,
               const std::function<void(const boost::system::error_code&)>& failed);
  // Runs the wait in `slot` now if it still waits for input.
  void wake(SocketWait& slot);
  // After a library call of the read: the write goes on once the window opened.
  void wakeWriteIfWindowOpened();
  // After a library call of the write: the read goes on once data (or the
  // channel's end) came in.
  void wakeReadIfInputCame();

  void keyExchangeStep(const StartStatePtr& state);
  void messageStep(const StartStatePtr& state, MessageStep next);
  void authenticationStep(const StartStatePtr& state, const Message& message);
  void onLoginResult(const StartStatePtr& state, const Message& message, uint32_t error, const std::string& text);
  void channelStep(const StartStatePtr& state, const Message& message);
  void requestStep(const StartStatePtr& state, const Message& message);
  static void finishStart(const StartStatePtr& state, const boost::system::error_code& error);

  void writeStep(const boost::system::error_code& error);
  void flushStep(const boost::system::error_code& error);
  void finishWrite(const boost::system::error_code& error);
  void waitForWindow(void (Query_Ssh_Transport::*step)(const boost::system::error_code&));
  // One step of shutdown's drain: flush, answer what came, wait for more.
  void drainStep();
  void endDrain();

  static int onSessionMessage(ssh_session session, ssh_message message, void* transport);

  // strand
  bool m_Closing = false;
  bool m_Draining = false;
  boost::asio::steady_timer m_DrainDeadline;
  ssh_session m_Session = nullptr;
  ssh_channel m_Channel = nullptr;
  ResizeHandler m_Resize;
  std::pair<int, int> m_PendingSize{0, 0};  // the latest window change, handed on once posted
  bool m_ResizePosted = false;
  // The text of a granted exec request not read yet; after it the input ends.
  std::string m_ExecInput;
  bool m_Exec = false;
  // The peer's input ended: after an exec's text, or the channel's end of file.
  bool m_InputEnded = false;
  QueryBufferList m_PendingWrite;
  WriteHandler m_WriteHandler;
  SocketWait m_ReadWait;
  SocketWait m_WriteWait;
  std::shared_ptr<Query_Client> m_Owner;
};
