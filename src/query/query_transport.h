#pragma once
// The two interfaces beneath a ServerQuery session: a transport moves bytes
// and owns the idle time-out; a terminal turns those bytes into input lines
// and writes output lines.
//
// Threads: every transport runs on the query pool. The idle timer and its
// deadline are guarded by m_IdleLock, because the session resets it from its
// own strand while the transport's strand may be closing it.

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/net/command_reply.h"
#include "thread/mutex.h"

class Query_Client;

// Which terminal the session builds. None only while an SSH session has not
// asked for one yet.
enum class Query_Terminal_Kind : int32_t {
  None = 0,
  Raw = 1,
  Pty = 2,
  Http = 3,
};

// Width and height only matter for a pty.
struct Query_Terminal_Properties {
  Query_Terminal_Kind kind = Query_Terminal_Kind::Raw;
  int32_t width = 0;
  int32_t height = 0;
};

// Marks on an input line: 2 for a line the server made itself (it skips the
// flood check and the command log). Peer lines carry 0.
enum Packet_Flags : uint32_t {
  PACKET_FLAGS_NONE = 0,
  PACKET_FLAGS_SERVER_MADE = 2,
};

// Line ends: raw sessions write line feed then carriage return (older raw
// clients split on exactly this), terminal sessions the usual CR LF.
inline constexpr const char* kQueryRawLineEnd = "\n\r";
inline constexpr const char* kQueryPtyLineEnd = "\r\n";

using QueryBufferList = std::vector<boost::asio::const_buffer>;

class Query_Transport : public std::enable_shared_from_this<Query_Transport> {
 public:
  using ReadyHandler = std::function<void(boost::system::error_code, Query_Terminal_Properties)>;
  using ReadHandler = std::function<void(boost::system::error_code, std::size_t)>;
  using WriteHandler = std::function<void(boost::system::error_code)>;
  using ResizeHandler = std::function<void(int, int)>;

  explicit Query_Transport(boost::asio::io_context& context);
  // Taking the lock and cancelling the timer throw only on a broken lock,
  // where ending the process is right.
  virtual ~Query_Transport();  // NOLINT(bugprone-exception-escape)
  Query_Transport(const Query_Transport&) = delete;
  Query_Transport& operator=(const Query_Transport&) = delete;

  // Calls `ready` exactly once with the terminal the session should build.
  virtual void start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) = 0;
  // Ends the connection at once; pending operations end with operation_aborted.
  virtual void close() = 0;
  // One receive of at most `capacity` bytes; (eof, 0) when the peer closed.
  virtual void read_some(void* buffer, std::size_t capacity, ReadHandler handler) = 0;
  // Sends every byte of the buffers (owned by the caller until the handler
  // runs) or stops at the first error.
  virtual void write(QueryBufferList buffers, WriteHandler handler) = 0;
  virtual void set_resize_handler(ResizeHandler handler) = 0;
  // Graceful end of both directions.
  virtual void shutdown() = 0;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  virtual boost::asio::ip::tcp::endpoint remote_endpoint() const = 0;
  // True when the endpoints change from command to command (the HTTP query
  // session takes those of each request), so the session must ask for them
  // each time instead of keeping the first ones. Such a transport's endpoint
  // getters are safe from any thread.
  virtual bool endpointsFollowRequests() const { return false; }
  // How many commands wait behind the one the session reads now: more than 0
  // only for a transport that carries several clients' requests (the HTTP
  // query session of one key), whose commands then get a turn per request at
  // their server. Safe from any thread.
  virtual std::size_t commandsWaitingBehind() const { return 0; }

  void start_idle_timer() { reset_idle_timer(); }
  // Re-arms the idle time-out: `query_timeout` seconds from now, never when
  // the setting is 0. Only input resets it.
  void reset_idle_timer();

  // Unique in the process, never 0; the first transport gets 1.
  const uint64_t id;

 private:
  void onIdleWait(const boost::system::error_code& error);

  Mutex m_IdleLock;
  boost::asio::steady_timer m_IdleTimer GUARDED_BY(m_IdleLock);
  bool m_IdleArmed GUARDED_BY(m_IdleLock) = false;
};

// One piece of a session's output, in order: a line (the greeting, a
// command's records, a notification), or the result that ends a command's
// reply, kept typed beside its line for a terminal that reads it so.
struct Query_Output {
  std::string line;  // as written, without line end
  std::optional<CommandReply> result;
};

class Query_Terminal {
 public:
  using ReadLineHandler = std::function<void(boost::system::error_code, std::string, Packet_Flags)>;
  using WriteHandler = std::function<void(boost::system::error_code)>;

  explicit Query_Terminal(std::weak_ptr<Query_Transport> transport) : m_Transport(std::move(transport)) {}
  virtual ~Query_Terminal() = default;

  // One line per call, one call in flight at a time.
  virtual void read_line(ReadLineHandler handler) = 0;
  // `lines` stays alive and unchanged until the handler runs.
  virtual void write_lines(const std::vector<std::string>& lines, WriteHandler handler) = 0;
  // A terminal that takes the session's output typed (the HTTP query, which
  // answers from the result itself) says so; the session then calls
  // write_output instead of write_lines. `output` stays alive and unchanged
  // until the handler runs. Text terminals refuse it (operation not
  // supported).
  virtual bool takesTypedOutput() const { return false; }
  virtual void write_output(const std::vector<Query_Output>& output, WriteHandler handler);

  // Set by the session right after it builds the terminal; dropped with the
  // terminal at teardown.
  void setOwner(std::shared_ptr<Query_Client> owner) { m_Owner = std::move(owner); }

 protected:
  std::weak_ptr<Query_Transport> m_Transport;
  std::shared_ptr<Query_Client> m_Owner;
};
