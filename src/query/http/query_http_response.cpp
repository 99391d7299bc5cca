/*
 * Collects a command's output as JSON and sends it as the one HTTP response of its connection. A
 * reply for a command starts in collecting, gathers lines into m_Document, and moves to sending on
 * the result or to done on failure. An error reply is built with its response ready and starts in
 * sending. m_Mutex guards the state, which lets only the first result or failure through; the
 * stream is shut down and closed after the write.
 */
#include "query/http/query_http_response.h"

#include <boost/system/system_error.hpp>

#include "common/net/http_query_services.h"
#include "log/log.h"
#include "query/http/http_query_stream.h"
#include "query/query_manager.h"

namespace {

void checkEndpoints(const Http_Query_Stream& stream) {
  if (const auto error = stream.endpointError()) throw boost::system::system_error(error, "remote_endpoint");
}

std::string versionText(Query_Manager& manager) {
  // Without HTTP services the text is empty; the refusal for exactly that case is also answered
  // through here.
  Http_Query_Services* services = manager.httpServices();
  return services != nullptr ? services->versionText() : std::string();
}

}  // namespace

Query_Http_Response::Query_Http_Response(std::shared_ptr<Query_Manager> manager,
                                         std::shared_ptr<Http_Query_Stream> stream, unsigned version)
    : m_Manager(std::move(manager)), m_Stream(std::move(stream)), m_State(State::collecting), m_Version(version) {
  checkEndpoints(*m_Stream);
  m_Local = m_Stream->localEndpoint();
  m_Remote = m_Stream->remoteEndpoint();
}

// Starting in sending makes on_line, on_result and fail do nothing, so the ready response cannot
// be changed. The caller has to call startWrite.
Query_Http_Response::Query_Http_Response(std::shared_ptr<Query_Manager> manager,
                                         std::shared_ptr<Http_Query_Stream> stream, HttpQueryHttpResponse response)
    : m_Manager(std::move(manager)),
      m_Stream(std::move(stream)),
      m_State(State::sending),
      m_Response(std::move(response)) {
  checkEndpoints(*m_Stream);
  m_Local = m_Stream->localEndpoint();
  m_Remote = m_Stream->remoteEndpoint();
}

void Query_Http_Response::on_line(const std::string& line) {
  LockGuard lock(m_Mutex);
  if (m_State != State::collecting) return;
  // A line that cannot be converted is logged and left out; the reply goes on collecting.
  if (!appendReplyRecords(line, m_Document)) logMessage("could not convert server response to json", LOG_ERROR, "", 0);
}

void Query_Http_Response::on_result(const CommandReply& result) {
  {
    LockGuard lock(m_Mutex);
    if (m_State != State::collecting) return;
    buildReplyJson(result, m_Document);
    m_Response = makeHttpQueryResponse(m_Version, m_Document, 200, versionText(*m_Manager), httpDateNow());
    // Frees the collected document, which the response no longer needs.
    m_Document = nlohmann::json();
    m_State = State::sending;
  }
  // Called after the lock is released, because startWrite takes m_Mutex itself.
  startWrite();
}

void Query_Http_Response::fail(uint32_t code) {
  unsigned version = 11;
  {
    LockGuard lock(m_Mutex);
    if (m_State != State::collecting) return;
    // Set before the stream is moved out, so a late line or result returns early and never uses
    // the empty m_Stream.
    m_State = State::done;
    version = m_Version;
  }
  sendHttpQueryError(m_Manager, std::move(m_Stream), version, code, "");
}

void Query_Http_Response::startWrite() {
  std::shared_ptr<const std::string> bytes;
  {
    LockGuard lock(m_Mutex);
    if (m_State != State::sending) return;
    // Serialized into shared text, because the write outlasts this call and the lock.
    bytes = std::make_shared<const std::string>(serializeHttpQueryResponse(m_Response));
  }
  // The reply lives until the write ends; then the stream closes with it.
  writeAllToStream(m_Stream, std::move(bytes), [self = shared_from_this()](const boost::system::error_code&) {
    self->m_Stream->shutdown();
    self->m_Stream->close();
  });
}

void sendHttpQueryError(const std::shared_ptr<Query_Manager>& manager, std::shared_ptr<Http_Query_Stream> stream,
                        unsigned version, uint32_t code, std::string_view extraMessage) {
  HttpQueryHttpResponse response =
      makeHttpQueryResponse(version, httpQueryErrorDocument(code, extraMessage), httpQueryErrorStatus(code),
                            versionText(*manager), httpDateNow());
  try {
    // Must be owned by a shared_ptr, since startWrite calls shared_from_this. The constructor
    // throws if the endpoints are unknown, and then no reply is sent.
    auto reply = std::make_shared<Query_Http_Response>(manager, std::move(stream), std::move(response));
    reply->startWrite();
  } catch (const boost::system::system_error& e) {
    logMessage(std::string("error while sending http error: ") + e.what(), LOG_ERROR, "", 0);
  }
}
