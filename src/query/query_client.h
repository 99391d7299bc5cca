#pragma once
// One ServerQuery session: greets the peer, reads one line at a time, applies
// the flood wait, writes the command log, hands each line to the command
// layer and writes the reply lines back; closes in order.
//
// Threads: all state changes run on m_Strand. sendLine, sendResult,
// requestClose, close, teardown and login may be called from any thread; they re-post themselves
// onto the strand. The server and client ids are written by the command layer
// from its own threads, so they are atomic.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/net/command_request.h"
#include "query/query_transport.h"

class Query_Manager;

// The command line as the command log shows it: cut to 200 bytes, with the
// values of password parameters (password, *_password, pw, cpw, tcpw, token)
// replaced by "***".
std::string maskQueryPasswords(std::string_view line);

class Query_Client : public std::enable_shared_from_this<Query_Client> {
 public:
  enum State : int32_t { NEW = 0, READING = 1, HANDLING = 2, CLOSING = 3, CLOSED = 4 };
  using LoginCompletion = std::function<void(uint32_t error, std::string extraMessage)>;

  static constexpr const char* kGreeting = "KL3";
  static constexpr const char* kWelcome =
      "Welcome to the Korvalink 3 ServerQuery interface, type \"help\" for a list of commands and "
      "\"help <command>\" for information on a specific command.";

  Query_Client(std::shared_ptr<Query_Manager> manager, const std::shared_ptr<Query_Transport>& transport);
  ~Query_Client();
  Query_Client(const Query_Client&) = delete;
  Query_Client& operator=(const Query_Client&) = delete;

  // Called by the manager once the session is in the connection table.
  void startOn(const std::shared_ptr<Query_Transport>& transport);

  // One records or notify line from the command layer.
  void sendLine(std::string text);
  // The result that ends the reply of the command in flight.
  void sendResult(CommandReply reply);
  // Writes what is queued, then closes.
  void requestClose();
  void close();
  void teardown();
  // Runs a "login" line for the SSH password check; the completion gets the
  // error id and extra message of the reply.
  void login(const std::string& name, const std::string& password, LoginCompletion completion);

  static bool isQuitCommand(std::string_view line);

  boost::asio::ip::tcp::endpoint remoteEndpoint() const;
  boost::asio::ip::tcp::endpoint localEndpoint() const;
  uint64_t connectionId() const { return m_ConnectionId; }
  uint64_t serverId() const { return m_ServerId.load(); }
  uint16_t clientId() const { return m_ClientId.load(); }
  void setServerId(uint64_t id) { m_ServerId.store(id); }
  void setClientId(uint16_t id) { m_ClientId.store(id); }

  // For the terminal's prompt: the login name the command layer holds for
  // this session ("guest" when none or empty); the selected server's voice
  // port ("-" when none is selected or it is not loaded); its status-table
  // value (0 when absent).
  std::string loginNameText() const;
  std::string voicePortText() const;
  int32_t serverStatus() const;

 private:
  // Runs fn on the strand: at once when already there, else posted.
  template <typename Fn>
  void onStrand(Fn&& fn);

  void onTerminalProperties(const boost::system::error_code& error, Query_Terminal_Properties properties);
  void readNextLine();
  void onLine(const boost::system::error_code& error, const std::string& line, Packet_Flags flags);
  std::pair<uint32_t, std::string> checkFlood(Packet_Flags flags);
  void submitLine(const std::string& line, uint32_t flags);
  CommandRequest makeCommandRequest(std::string_view text, uint32_t flags,
                                    const boost::asio::ip::tcp::endpoint& source) const;
  void flushOutput();
  void onWriteDone(const boost::system::error_code& error);
  // Queues one piece of output; `replyEnded` when it closes a command's reply.
  void queueOutput(Query_Output output, bool replyEnded);
  void logCommand(const std::string& line);

  std::shared_ptr<Query_Manager> m_Manager;
  boost::asio::strand<boost::asio::io_context::executor_type> m_Strand;

  // strand
  std::shared_ptr<Query_Transport> m_Transport;
  std::shared_ptr<Query_Terminal> m_Terminal;
  std::vector<Query_Output> m_Writing;
  std::vector<std::string> m_WritingLines;  // m_Writing's lines, for a text terminal
  std::vector<Query_Output> m_Queued;
  uint64_t m_QueuedBytes = 0;  // of m_Queued; at most queryBufferLimit() while a write is out
  bool m_WriteInProgress = false;
  State m_State = NEW;
  bool m_Open = true;
  std::shared_ptr<Query_Client> m_CommandInFlight;
  // Set while the SSH password check waits for its login's result.
  std::function<void(const CommandReply&)> m_ReplyConsumer;

  std::atomic<uint64_t> m_ServerId{0};
  std::atomic<uint16_t> m_ClientId{0};
  std::atomic<bool> m_TransportGone{false};
  const uint64_t m_ConnectionId;
  // Taken once from the transport; the fallbacks (0.0.0.0:0) once it is gone.
  const boost::asio::ip::tcp::endpoint m_RemoteEndpoint;
  const boost::asio::ip::tcp::endpoint m_LocalEndpoint;
  // Set for a transport whose endpoints follow its requests: asked each time.
  const std::weak_ptr<Query_Transport> m_EndpointSource;
  bool m_Registered = false;
};
