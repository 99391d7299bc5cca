/*
 * Runs one query session from its greeting to its end. Once the transport reports its properties,
 * a terminal is chosen and the greeting written; then the session alternates between reading a
 * line, handing it to the command layer and writing the reply. m_State allows one read at a time,
 * m_WriteInProgress one write, and m_CommandInFlight holds output back until the reply's last
 * line. Changes to m_State run on the strand, and both close and errors end in teardown, which
 * drops the transport and the terminal. When the last reference goes, the destructor reports the
 * lost connection to the command layer.
 */
#include "query/query_client.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <exception>

#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "common/net/sc_body.h"
#include "common/packet/incoming_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/start_parameters.h"
#include "log/log.h"
#include "query/query_manager.h"
#include "common/net/query_prompt_services.h"
#include "query/query_pty_terminal.h"
#include "query/query_raw_terminal.h"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The first word: from the first byte that is not CR, LF or blank up to the
// next blank.
std::string_view firstWord(std::string_view line) {
  const std::size_t start = line.find_first_not_of("\r\n ");
  // A line of only blanks and line ends gives an empty word, which matches no command name.
  if (start == std::string_view::npos) return {};
  const std::size_t end = line.find(' ', start);
  return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string endpointText(const tcp::endpoint& endpoint) {
  const std::string address = endpoint.address().to_string();
  const std::string port = std::to_string(endpoint.port());
  // Brackets keep the colons of a v6 address apart from the one before the port.
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

Variables& startParameters() { return MultiPurposeSingleton::instance().startParameters(); }

const tcp::endpoint kNoEndpoint(asio::ip::address_v4::any(), 0);

}  // namespace

// The strand is made from m_Manager, as the parameter has been moved from; m_Manager must
// therefore stay declared before m_Strand. The weak reference is set only for a transport whose
// endpoints follow its requests, and does not keep that transport alive.
Query_Client::Query_Client(std::shared_ptr<Query_Manager> manager, const std::shared_ptr<Query_Transport>& transport)
    : m_Manager(std::move(manager)),
      m_Strand(asio::make_strand(m_Manager->context())),
      m_ConnectionId(transport->id),
      m_RemoteEndpoint(transport->remote_endpoint()),
      m_LocalEndpoint(transport->local_endpoint()),
      m_EndpointSource(transport->endpointsFollowRequests() ? std::weak_ptr<Query_Transport>(transport)
                                                            : std::weak_ptr<Query_Transport>()) {}

Query_Client::~Query_Client() {
  if (!m_Registered) return;
  // The command layer ends the session's login and client on this line.
  // After stop the instance is going away with its command layer: the line
  // is dropped.
  const uint64_t serverId = m_ServerId.load();
  auto packet = makeCommandPacket("dummy_connectionlost", IncomingPacket::kFlagServerMade, kNoEndpoint);
  // The task takes its own manager pointer and server id, since this object is gone when it runs.
  m_Manager->postToPool([manager = m_Manager, packet = std::move(packet), serverId]() mutable {
    manager->commands().onCommandPacket(std::move(packet), manager->receiver(), serverId, true);
  });
}

// Runs fn at once when already on the strand, so callers there see its effect on return; otherwise
// posts it with a reference that keeps the captured this valid.
template <typename Fn>
void Query_Client::onStrand(Fn&& fn) {
  if (m_Strand.running_in_this_thread()) {
    fn();
  } else {
    asio::post(m_Strand, [self = shared_from_this(), fn = std::forward<Fn>(fn)]() mutable { fn(); });
  }
}

void Query_Client::startOn(const std::shared_ptr<Query_Transport>& transport) {
  m_Registered = true;
  // Must be set before start, since the callback picks the terminal from it.
  m_Transport = transport;
  transport->start(shared_from_this(), [self = shared_from_this()](boost::system::error_code error,
                                                                   Query_Terminal_Properties properties) {
    asio::dispatch(self->m_Strand, [self, error, properties] { self->onTerminalProperties(error, properties); });
  });
}

void Query_Client::onTerminalProperties(const boost::system::error_code& error, Query_Terminal_Properties properties) {
  // A session closed before its properties came has left NEW and must not get a terminal.
  if (error || m_State != NEW) {
    if (error) teardown();
    return;
  }
  // A granted pseudo-terminal gets line editing; the HTTP query session is
  // its own terminal; any other kind reads raw lines.
  if (properties.kind == Query_Terminal_Kind::Pty && m_Transport) {
    // The terminal holds this session (setOwner below) as long as it lives.
    auto prompt = [this] { return queryPromptText(loginNameText(), serverId(), voicePortText(), serverStatus()); };
    m_Terminal = Query_Pty_Terminal::create(m_Manager->context(), std::move(prompt), m_Transport, properties.width,
                                            properties.height);
  } else if (properties.kind == Query_Terminal_Kind::Http) {
    // The transport is itself the terminal here; if the cast fails, the null pointer leads to the
    // teardown below.
    m_Terminal = std::dynamic_pointer_cast<Query_Terminal>(m_Transport);
  } else if (m_Transport) {
    m_Terminal = std::make_shared<Query_Raw_Terminal>(m_Transport);
  }
  if (!m_Terminal) {
    teardown();
    return;
  }
  m_Terminal->setOwner(shared_from_this());
  // Queued directly, as queueOutput would not flush in state NEW. The first line is read only when
  // this write is done.
  m_Queued.push_back(Query_Output{kGreeting, std::nullopt});
  m_Queued.push_back(Query_Output{kWelcome, std::nullopt});
  flushOutput();
}

void Query_Client::readNextLine() {
  // Only NEW and HANDLING lead to a read, so a call while READING cannot start a second one.
  if (m_State != NEW && m_State != HANDLING) return;
  if (!m_Terminal) {
    teardown();
    return;
  }
  // A requestClose made while a command was running takes effect here, after its reply is out.
  if (!m_Open) {
    close();
    return;
  }
  m_State = READING;
  m_Terminal->read_line([self = shared_from_this()](boost::system::error_code error, std::string line,
                                                    Packet_Flags flags) {
    asio::dispatch(self->m_Strand, [self, error, line = std::move(line), flags] { self->onLine(error, line, flags); });
  });
}

void Query_Client::onLine(const boost::system::error_code& error, const std::string& line, Packet_Flags flags) {
  // A read that completes after teardown finds another state and is ignored.
  if (m_State != READING) return;
  m_State = HANDLING;
  if (error || !m_Transport) {
    teardown();
    return;
  }
  if (line.empty()) {
    close();
    return;
  }
  m_Transport->reset_idle_timer();
  // Lines with no command in them are skipped before the flood check, so they cost no token.
  if (line.find_first_not_of("\r\n |") == std::string::npos) {
    readNextLine();
    return;
  }
  // Set before the line is submitted: from here output is held until sendResult, and the session
  // stays alive while the command layer works.
  m_CommandInFlight = shared_from_this();
  const auto [code, extra] = checkFlood(flags);
  // A quit goes through even in debt, though checkFlood runs first and may charge it.
  if (code == ERROR_ok || isQuitCommand(line)) {
    if ((flags & PACKET_FLAGS_SERVER_MADE) == 0) logCommand(line);
    try {
      submitLine(line, flags);
    } catch (const std::exception& e) {
      logMessage(std::string("query connection closed unexpected: ") + e.what(), LOG_WARNING, "Query", 0);
      teardown();
    }
    return;
  }
  if (m_State != HANDLING) return;
  CommandReply refusal;
  refusal.code = code;
  refusal.extraMessage = extra;
  // The refusal takes the normal reply path, which releases m_CommandInFlight and leads to the
  // next read.
  sendResult(std::move(refusal));
}

void Query_Client::logCommand(const std::string& line) {
  if (!startParameters().getVariableAsBool(start_param::logquerycommands)) return;
  if (firstWord(line) == "login") return;  // its password never reaches the log
  logMessage("query from  " + std::to_string(m_ConnectionId) + " " + endpointText(remoteEndpoint()) +
                 " issued: " + maskQueryPasswords(line),
             LOG_INFO, "Query", m_ServerId.load());
}

bool Query_Client::isQuitCommand(std::string_view line) { return firstWord(line) == "quit"; }

std::pair<uint32_t, std::string> Query_Client::checkFlood(Packet_Flags flags) {
  // Both early returns come before floodCheck, so server-made lines and allow-listed addresses are
  // not charged.
  if (flags & PACKET_FLAGS_SERVER_MADE) return {ERROR_ok, {}};
  const asio::ip::address address = remoteEndpoint().address();
  if (m_Manager->isAllowListed(address)) return {ERROR_ok, {}};
  const auto [wait, tokens] = m_Manager->floodCheck(address);
  // The tokens decide, not the wait: an address using its last token has 0 left and still passes.
  if (tokens >= 0) return {ERROR_ok, {}};
  std::string extra = wait >= 1 ? "please wait " + std::to_string(wait) + " seconds" : std::string();
  return {ERROR_client_is_flooding, std::move(extra)};
}

std::unique_ptr<IncomingPacket> Query_Client::makeCommandPacket(std::string_view text, uint32_t flags,
                                                                const tcp::endpoint& source) const {
  // A client command packet: 13-byte header (packet id 0, the session's
  // client id, type command), then the line.
  auto packet =
      std::make_unique<IncomingPacket>(text, 0, PeerEndpoint(source.address(), source.port()), m_ClientId.load());
  packet->setOriginKind(IncomingPacket::ORIGIN_QUERY);
  packet->setConnectionId(m_ConnectionId);
  packet->setCommandFlags(flags);
  return packet;
}

void Query_Client::submitLine(const std::string& line, uint32_t flags) {
  const tcp::endpoint source = remoteEndpoint();
  // A line the server made itself (the HTTP query's implicit login, whose
  // key was verified) is not a peer's guess: no ban applies to it.
  const bool skipBan = (flags & PACKET_FLAGS_SERVER_MADE) != 0 ||
                       (startParameters().getVariableAsBool(start_param::query_skipbruteforcecheck) &&
                        m_Manager->isAllowListed(source.address()));
  if (!skipBan) flags |= IncomingPacket::kFlagCheckLoginBan;
  auto packet = makeCommandPacket(line, flags, source);
  if (m_Transport) {
    // The line itself counts as 1, so 3 waiting behind it give 4; the cap keeps the cast from
    // wrapping 65536 to 0.
    packet->setRequests(static_cast<uint16_t>(std::min<std::size_t>(1 + m_Transport->commandsWaitingBehind(), 0xffff)));
  }
  m_Manager->commands().onCommandPacket(std::move(packet), m_Manager->receiver(), m_ServerId.load(), true);
}

void Query_Client::sendLine(std::string text) {
  if (!m_Strand.running_in_this_thread()) {
    // Posts from one thread run in order, so lines sent there before a result stay before it.
    asio::post(m_Strand,
               [self = shared_from_this(), text = std::move(text)]() mutable { self->sendLine(std::move(text)); });
    return;
  }
  // A login the session runs itself takes only its result.
  if (m_ReplyConsumer) return;
  queueOutput(Query_Output{std::move(text), std::nullopt}, false);
}

void Query_Client::sendResult(CommandReply reply) {
  if (!m_Strand.running_in_this_thread()) {
    asio::post(m_Strand,
               [self = shared_from_this(), reply = std::move(reply)]() mutable { self->sendResult(std::move(reply)); });
    return;
  }
  if (m_ReplyConsumer) {
    auto keep = std::move(m_CommandInFlight);    // keeps this alive to the end of the call
    auto consumer = std::move(m_ReplyConsumer);  // one reply only
    // Cleared before the call, so a consumer that starts another login keeps the one it sets; a
    // moved-from std::function has no specified content.
    m_ReplyConsumer = nullptr;
    consumer(reply);
    return;
  }
  std::string line = reply.resultLine();
  queueOutput(Query_Output{std::move(line), std::move(reply)}, true);
}

void Query_Client::queueOutput(Query_Output output, bool replyEnded) {
  std::shared_ptr<Query_Client> released;  // keeps this alive to the end of the call
  if (replyEnded) released = std::move(m_CommandInFlight);
  if (m_State == CLOSING || m_State == CLOSED) return;  // nothing is written any more
  // Counts only what waits behind a running write, as flushOutput resets it at the swap.
  m_QueuedBytes += output.line.size() + 2;              // with its line end
  m_Queued.push_back(std::move(output));
  // A peer that does not take what was written while more piles up behind
  // it is let go, so its output cannot grow without end.
  if (m_WriteInProgress && m_QueuedBytes > queryBufferLimit()) {
    logMessage("query connection " + std::to_string(m_ConnectionId) + " from " + endpointText(remoteEndpoint()) +
                   " closed: it does not read its output",
               LOG_WARNING, "Query", m_ServerId.load());
    m_Queued.clear();
    m_QueuedBytes = 0;
    teardown();
    return;
  }
  // In READING a notify can go out at once; in HANDLING it waits for the reply, which arrives with
  // released set.
  if (m_State == READING || released) flushOutput();
}

void Query_Client::flushOutput() {
  if (m_State == CLOSING || m_State == CLOSED) return;
  if (m_WriteInProgress) return;
  if (!m_Queued.empty()) {
    // While a command answers, its reply and anything queued meanwhile wait
    // for the reply's last line, so no notify lands amid or before a reply
    // (a write that was out when the command came in ends here too).
    if (m_CommandInFlight) return;
    if (!m_Terminal) return;
    // m_Writing was cleared by onWriteDone, so the swap leaves m_Queued empty, and new output
    // gathers there while the write runs.
    m_Writing.swap(m_Queued);
    m_QueuedBytes = 0;
    m_WriteInProgress = true;
    auto done = [self = shared_from_this()](boost::system::error_code error) {
      asio::dispatch(self->m_Strand, [self, error] { self->onWriteDone(error); });
    };
    if (m_Terminal->takesTypedOutput()) {
      m_Terminal->write_output(m_Writing, std::move(done));
    } else {
      for (Query_Output& output : m_Writing) m_WritingLines.push_back(std::move(output.line));
      m_Terminal->write_lines(m_WritingLines, std::move(done));
    }
    return;
  }
  // Nothing left to write: read on, unless a command is still answering.
  if ((m_State == NEW || m_State == HANDLING) && !m_CommandInFlight) {
    readNextLine();
  } else if (m_State == READING && !m_Open) {
    close();  // asked to close while idle: the queued output is out now
  }
}

void Query_Client::onWriteDone(const boost::system::error_code& error) {
  m_WriteInProgress = false;
  m_Writing.clear();
  m_WritingLines.clear();
  if (error) {
    teardown();
    return;
  }
  // Picks up what was queued during the write; with nothing queued, this call is what starts the
  // next read.
  flushOutput();
}

// Lets queued output and a running command finish first, whereas close ends the session at once.
// In READING with nothing queued or being written, flushOutput closes straight away; otherwise
// m_Open is looked at again after the write or by readNextLine.
void Query_Client::requestClose() {
  onStrand([this] {
    m_Open = false;
    if (m_State == READING) flushOutput();
  });
}

void Query_Client::close() {
  onStrand([this] {
    if (m_State == CLOSING || m_State == CLOSED) return;
    m_State = CLOSING;
    if (m_Transport) m_Transport->shutdown();
    teardown();
  });
}

void Query_Client::teardown() {
  onStrand([this] {
    if (m_State == CLOSED) return;
    m_State = CLOSED;
    // Held to the end of the call, since m_CommandInFlight may be the last reference to this
    // session.
    auto keep = std::move(m_CommandInFlight);
    if (m_Transport) m_Transport->close();
    m_Transport.reset();
    m_TransportGone = true;
    // The terminal was given a reference to this session as its owner; a terminal kept here could
    // hold the session alive for good.
    m_Terminal.reset();
  });
}

void Query_Client::login(const std::string& name, const std::string& password, LoginCompletion completion) {
  onStrand([this, name, password, completion = std::move(completion)] {
    // Charged like a typed command; when refused, the completion is called at once and nothing is
    // submitted.
    const auto [code, extra] = checkFlood(PACKET_FLAGS_NONE);
    if (code != ERROR_ok) {
      completion(code, extra);
      return;
    }
    // Set before submitLine, so that the reply finds it however soon it comes; while it is set,
    // sendLine drops the command's other output.
    m_ReplyConsumer = [completion](const CommandReply& reply) { completion(reply.wireCode(), reply.extraMessage); };
    CommandBuilder line("login");
    line.addKeyValue("client_login_name", name, true);
    line.addKeyValue("client_login_password", password, true);
    submitLine(line.str(), PACKET_FLAGS_NONE);
  });
}

tcp::endpoint Query_Client::remoteEndpoint() const {
  // After teardown the unset endpoint is given. Before that, a transport whose endpoints follow
  // its requests is asked afresh, and for others the value taken at construction serves.
  if (m_TransportGone) return kNoEndpoint;
  if (auto source = m_EndpointSource.lock()) return source->remote_endpoint();
  return m_RemoteEndpoint;
}

tcp::endpoint Query_Client::localEndpoint() const {
  if (m_TransportGone) return kNoEndpoint;
  if (auto source = m_EndpointSource.lock()) return source->local_endpoint();
  return m_LocalEndpoint;
}

std::string Query_Client::loginNameText() const {
  Query_Prompt_Services* services = m_Manager->promptServices();
  std::string name = services != nullptr ? services->loginName(m_Manager->receiver(), m_ConnectionId) : "";
  // An empty name covers both missing prompt services and a session they know no login name for.
  return name.empty() ? "guest" : name;
}

std::string Query_Client::voicePortText() const {
  Query_Prompt_Services* services = m_Manager->promptServices();
  const uint64_t serverId = m_ServerId.load();
  // Server id 0 is answered with a dash without asking the services for a port.
  if (serverId == 0 || services == nullptr) return "-";
  const std::optional<uint16_t> port = services->voicePort(serverId);
  return port ? std::to_string(*port) : "-";
}

int32_t Query_Client::serverStatus() const {
  Query_Prompt_Services* services = m_Manager->promptServices();
  return services != nullptr ? services->serverStatus(m_ServerId.load()) : 0;
}
