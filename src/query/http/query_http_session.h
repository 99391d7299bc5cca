#pragma once
// The ServerQuery session behind the HTTP query: one per (virtual server,
// API key owner), kept while it is used and reused by later requests. To its
// Query_Client it is a transport and a terminal in one: its input lines are
// an implicit "login" and then the commands of HTTP requests in arrival
// order; its output lines go to the reply of the command that is running.
//
// Threads: m_Mutex guards every field below it. Handlers of the
// Query_Client are always called after m_Mutex is released, because they
// re-enter the session. The executor's mutex guards its registry and is taken
// before the Query_Manager's mutex. Lock order: a session's m_Mutex before
// the command layer's lock of its query logins (asked by the login check);
// the manager's mutex is never held while a session's m_Mutex is taken.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "query/query_transport.h"
#include "thread/mutex.h"

class Query_Http_Response_Interface;
class Query_Manager;

class Query_Http_Session : public Query_Transport, public Query_Terminal {
 public:
  Query_Http_Session(boost::asio::io_context& context, std::shared_ptr<Query_Manager> manager, uint64_t serverId,
                     uint64_t clientDbId);
  // Every reply still queued is answered with the recorded session error.
  ~Query_Http_Session() override;

  // Queues the command, or hands it (or the implicit login first) to a read
  // that is waiting.
  void submitCommand(std::string commandLine, std::shared_ptr<Query_Http_Response_Interface> reply);

  // Commands waiting for their turn.
  std::size_t queuedCommands() const {
    LockGuard lock(m_Mutex);
    return m_Queue.size();
  }

  // "login cldbid=<client db id> sid=<server id>".
  static std::string sendLogin(uint64_t serverId, uint64_t clientDbId);

  // Query_Transport
  void start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) override;
  void close() override;
  void read_some(void*, std::size_t, ReadHandler) override {}
  void write(QueryBufferList, Query_Transport::WriteHandler) override {}
  void set_resize_handler(ResizeHandler) override {}
  void shutdown() override {}
  // Those of the HTTP client whose command runs, so the flood check and the
  // command log see it; 0.0.0.0:0 between commands.
  boost::asio::ip::tcp::endpoint local_endpoint() const override;
  boost::asio::ip::tcp::endpoint remote_endpoint() const override;
  bool endpointsFollowRequests() const override { return true; }
  std::size_t commandsWaitingBehind() const override { return queuedCommands(); }

  // Query_Terminal
  void read_line(ReadLineHandler handler) override;
  // Lines without a result: records of the current reply.
  void write_lines(const std::vector<std::string>& lines, Query_Terminal::WriteHandler handler) override;
  // Records go into the current reply, whose result completes it. Without
  // one (the greeting, the implicit login) only a result counts: a refused
  // login ends the session.
  bool takesTypedOutput() const override { return true; }
  void write_output(const std::vector<Query_Output>& output, Query_Terminal::WriteHandler handler) override;

 private:
  using Command = std::pair<std::string, std::shared_ptr<Query_Http_Response_Interface>>;

  bool isLoggedInLocked() const REQUIRES(m_Mutex);

  std::shared_ptr<Query_Manager> m_Manager;
  mutable Mutex m_Mutex;
  const uint64_t m_ServerId;
  const uint64_t m_ClientDbId;
  std::shared_ptr<Query_Client> m_SessionOwner GUARDED_BY(m_Mutex);
  ReadLineHandler m_PendingRead GUARDED_BY(m_Mutex);
  int32_t m_Error GUARDED_BY(m_Mutex) = 0;
  std::shared_ptr<Query_Http_Response_Interface> m_CurrentReply GUARDED_BY(m_Mutex);
  std::deque<Command> m_Queue GUARDED_BY(m_Mutex);
};

// The registry of HTTP sessions of one Query_Manager.
class Query_Http_Executor {
 public:
  Query_Http_Executor(boost::asio::io_context& context, Query_Manager& manager)
      : m_Context(context), m_Manager(manager) {}

  // The live session of the pair, or a new one started through the manager;
  // none when the manager would not take it.
  std::shared_ptr<Query_Http_Session> getSession(uint64_t serverId, uint64_t clientDbId);

 private:
  boost::asio::io_context& m_Context;
  Query_Manager& m_Manager;
  Mutex m_Mutex;
  std::map<std::pair<uint64_t, uint64_t>, std::weak_ptr<Query_Http_Session>> m_Sessions GUARDED_BY(m_Mutex);
};
