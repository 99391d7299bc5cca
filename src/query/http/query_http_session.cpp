/*
 * Hands the commands of HTTP requests, one at a time, to a Query_Client as if it read them from a
 * terminal. submitCommand and read_line meet under m_Mutex: the one that comes first leaves a
 * queued command or a parked handler, and the other completes it. The login is checked before a
 * command goes out; while it does not hold, an implicit login line goes first and the command
 * stays queued. write_output then sends what the client writes to m_CurrentReply until a result
 * ends that command's turn.
 */
#include "query/http/query_http_session.h"

#include "common/ids/error_codes.h"
#include "common/net/http_query_services.h"
#include "query/http/query_http_response.h"
#include "query/query_client.h"
#include "query/query_manager.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
const tcp::endpoint kNoEndpoint(asio::ip::address_v4::any(), 0);
}

Query_Http_Session::Query_Http_Session(asio::io_context& context, std::shared_ptr<Query_Manager> manager,
                                       uint64_t serverId, uint64_t clientDbId)
    : Query_Transport(context),
      Query_Terminal(std::weak_ptr<Query_Transport>()),
      m_Manager(std::move(manager)),
      m_ServerId(serverId),
      m_ClientDbId(clientDbId) {}

Query_Http_Session::~Query_Http_Session() {
  // m_Error holds the code of a refused login or what close recorded; zero means neither came, and
  // the replies get ERROR_canceled.
  const uint32_t error = m_Error != 0 ? static_cast<uint32_t>(m_Error) : uint32_t{ERROR_canceled};
  for (auto& [line, reply] : m_Queue) reply->fail(error);
}

std::string Query_Http_Session::sendLogin(uint64_t serverId, uint64_t clientDbId) {
  return "login cldbid=" + std::to_string(clientDbId) + " sid=" + std::to_string(serverId);
}

bool Query_Http_Session::isLoggedInLocked() const {
  // Asked anew for each command, not remembered: a client that has moved to another virtual server
  // or changed its login since gets the implicit login again.
  if (!m_SessionOwner || m_SessionOwner->serverId() != m_ServerId) return false;
  Http_Query_Services* services = m_Manager->httpServices();
  if (services == nullptr) return false;
  const auto login = services->loginClientDbId(m_Manager->receiver(), m_SessionOwner->connectionId());
  return login && *login == m_ClientDbId;
}

void Query_Http_Session::submitCommand(std::string commandLine, std::shared_ptr<Query_Http_Response_Interface> reply) {
  ReadLineHandler handler;
  std::string line;
  Packet_Flags flags = PACKET_FLAGS_NONE;
  {
    LockGuard lock(m_Mutex);
    if (!m_PendingRead) {
      m_Queue.emplace_back(std::move(commandLine), std::move(reply));
      return;
    }
    // A read is parked only while the queue is empty, so the command handed over here cannot
    // overtake an earlier one.
    handler = std::move(m_PendingRead);
    m_PendingRead = nullptr;
    if (isLoggedInLocked()) {
      m_CurrentReply = std::move(reply);
      line = std::move(commandLine);
    } else {
      m_Queue.emplace_back(std::move(commandLine), std::move(reply));
      // With no current reply, write_output takes the next result as the answer to the login.
      m_CurrentReply.reset();
      line = sendLogin(m_ServerId, m_ClientDbId);
      flags = PACKET_FLAGS_SERVER_MADE;
    }
  }
  handler(boost::system::error_code(), std::move(line), flags);
}

void Query_Http_Session::start(std::shared_ptr<Query_Client> owner, ReadyHandler ready) {
  start_idle_timer();
  {
    LockGuard lock(m_Mutex);
    m_SessionOwner = std::move(owner);
  }
  ready(boost::system::error_code(), Query_Terminal_Properties{Query_Terminal_Kind::Http, 0, 0});
}

void Query_Http_Session::close() {
  ReadLineHandler handler;
  {
    LockGuard lock(m_Mutex);
    m_Error = ERROR_canceled;
    handler = std::move(m_PendingRead);
    m_PendingRead = nullptr;
  }
  if (handler) handler(asio::error::eof, std::string(), PACKET_FLAGS_NONE);
}

tcp::endpoint Query_Http_Session::local_endpoint() const {
  LockGuard lock(m_Mutex);
  return m_CurrentReply ? m_CurrentReply->local_endpoint() : kNoEndpoint;
}

tcp::endpoint Query_Http_Session::remote_endpoint() const {
  LockGuard lock(m_Mutex);
  return m_CurrentReply ? m_CurrentReply->remote_endpoint() : kNoEndpoint;
}

void Query_Http_Session::read_line(ReadLineHandler handler) {
  ReadLineHandler refused;
  boost::system::error_code error;
  std::string line;
  Packet_Flags flags = PACKET_FLAGS_NONE;
  {
    LockGuard lock(m_Mutex);
    if (m_Error != 0) {
      error = asio::error::eof;
    } else if (!m_Queue.empty()) {
      if (isLoggedInLocked()) {
        line = std::move(m_Queue.front().first);
        m_CurrentReply = std::move(m_Queue.front().second);
        m_Queue.pop_front();
      } else {
        // The front command stays queued; the read that follows the login takes it.
        m_CurrentReply.reset();
        line = sendLogin(m_ServerId, m_ClientDbId);
        flags = PACKET_FLAGS_SERVER_MADE;
      }
    } else {
      // One read can be parked at a time: a newer one takes its place, and the older is refused
      // once the mutex is released.
      refused = std::move(m_PendingRead);
      m_PendingRead = std::move(handler);
      handler = nullptr;
    }
  }
  if (refused) refused(asio::error::invalid_argument, std::string(), PACKET_FLAGS_NONE);
  if (handler) handler(error, std::move(line), flags);
}

void Query_Http_Session::write_lines(const std::vector<std::string>& lines, Query_Terminal::WriteHandler handler) {
  std::vector<Query_Output> output;
  output.reserve(lines.size());
  for (const std::string& line : lines) output.push_back(Query_Output{line, std::nullopt});
  write_output(output, std::move(handler));
}

void Query_Http_Session::write_output(const std::vector<Query_Output>& output, Query_Terminal::WriteHandler handler) {
  boost::system::error_code result;
  std::shared_ptr<Query_Http_Response_Interface> finished;  // answered outside the mutex
  std::optional<CommandReply> finishedWith;
  {
    LockGuard lock(m_Mutex);
    for (const Query_Output& piece : output) {
      if (m_CurrentReply) {
        if (!piece.result) {
          m_CurrentReply->on_line(piece.line);
          continue;
        }
        // Moving the reply out ends its turn: the endpoints fall back to kNoEndpoint, and pieces
        // after the result are not looked at.
        finished = std::move(m_CurrentReply);
        finishedWith = piece.result;
        break;
      }
      // Greeting lines and the answer to the implicit login: a refused login
      // ends the session.
      if (!piece.result) continue;
      const uint16_t id = piece.result->wireCode();
      if (id != ERROR_ok && id != ERROR_ok_3) {
        // The next read_line sees this code and ends with eof, so no queued command runs without
        // its login.
        m_Error = id;
        result = asio::error::eof;
        break;
      }
    }
  }
  if (finished) finished->on_result(*finishedWith);
  handler(result);
}

std::shared_ptr<Query_Http_Session> Query_Http_Executor::getSession(uint64_t serverId, uint64_t clientDbId) {
  LockGuard lock(m_Mutex);
  // Indexing adds an empty entry for a new pair; it locks to null like that of an ended session,
  // so both cases go on to make one.
  std::weak_ptr<Query_Http_Session>& entry = m_Sessions[{serverId, clientDbId}];
  if (auto session = entry.lock()) return session;
  auto session = std::make_shared<Query_Http_Session>(m_Context, m_Manager.shared_from_this(), serverId, clientDbId);
  entry = session;
  if (!m_Manager.createSession(session)) return nullptr;
  return session;
}
