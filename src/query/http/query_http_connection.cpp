#include "query/http/query_http_connection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <variant>

#include "common/ids/error_codes.h"
#include "query/http/http_query_request.h"
#include "query/http/http_query_stream.h"
#include "query/http/query_http_execute.h"
#include "query/http/query_http_response.h"
#include "query/query_manager.h"

namespace asio = boost::asio;
namespace http = boost::beast::http;

void Query_Http_Connection::accept(std::shared_ptr<Http_Query_Stream> stream, std::shared_ptr<Query_Manager> manager) {
  if (stream->endpointError()) {
    stream->close();
    return;
  }
  if (!manager->admitConnection(stream->remoteEndpoint().address())) {
    stream->close();
    return;
  }
  std::make_shared<Query_Http_Connection>(std::move(stream), std::move(manager))->start();
}

Query_Http_Connection::Query_Http_Connection(std::shared_ptr<Http_Query_Stream> stream,
                                             std::shared_ptr<Query_Manager> manager)
    : m_Stream(std::move(stream)),
      m_Manager(std::move(manager)),
      m_PeerAddress(m_Stream->remoteEndpoint().address()),
      m_Guard(m_Manager->context()) {
  m_Parser.emplace();
  // The head limit is kept here, exactly: the parser never gets more head
  // bytes than it allows, and its own looser limit never comes into play.
  m_Parser->header_limit(2 * kHeaderLimit);
  m_Parser->body_limit(kBodyLimit);
  // Not eager: the parser stops once the head is complete, so the head can
  // be checked before the body is parsed.
  m_Parser->eager(false);
}

Query_Http_Connection::~Query_Http_Connection() { m_Manager->releaseConnection(m_PeerAddress); }

void Query_Http_Connection::start() {
  m_Guard.expires_after(m_Manager->httpRequestTimeout());
  m_Guard.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;  // cancelled: the request arrived in time
    if (auto self = weak.lock()) self->drop();
  });
  m_Stream->handshake([self = shared_from_this()](const boost::system::error_code& error) {
    if (error) {
      self->drop();
      return;
    }
    self->readMore();
  });
}

void Query_Http_Connection::drop() { m_Stream->close(); }

void Query_Http_Connection::readMore() {
  m_Stream->read_some(m_ReadBuffer, sizeof m_ReadBuffer,
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
                        self->onRead(error, bytes);
                      });
}

void Query_Http_Connection::onRead(const boost::system::error_code& error, std::size_t bytes) {
  if (error) {
    drop();  // the peer closed, or the guard ended the wait: no reply
    return;
  }
  auto space = m_Buffer.prepare(bytes);
  std::memcpy(space.data(), m_ReadBuffer, bytes);
  m_Buffer.commit(bytes);
  if (!feedParser()) {
    drop();  // malformed, or over the head or body limit
    return;
  }
  if (m_Parser->is_header_done() && !m_HeadChecked) {
    m_HeadChecked = true;
    if (answeredFromHead()) return;
    m_Parser->eager(true);
    if (!feedParser()) {
      drop();
      return;
    }
  }
  if (m_Parser->is_done()) {
    onRequest();
    return;
  }
  readMore();
}

bool Query_Http_Connection::feedParser() {
  // The parser takes what it can; a head still incomplete stays in the
  // buffer, which the head limit bounds.
  while (m_Buffer.size() > 0 && !m_Parser->is_done()) {
    const bool inHead = !m_Parser->is_header_done();
    if (!inHead && !m_HeadChecked) return true;  // the head waits for its check
    const auto data = m_Buffer.data();
    std::size_t offered = data.size();
    const std::size_t allowance = kHeaderLimit - m_HeadBytes;
    if (inHead) offered = std::min(offered, allowance);
    boost::system::error_code parseError;
    const std::size_t used = m_Parser->put(asio::buffer(data.data(), offered), parseError);
    m_Buffer.consume(used);
    if (inHead) m_HeadBytes += used;
    if (parseError == http::error::need_more) {
      // Every byte the head may have, and still no end of it.
      return !(inHead && !m_Parser->is_header_done() && offered == allowance);
    }
    if (parseError) return false;
  }
  return true;
}

bool Query_Http_Connection::answeredFromHead() {
  const Query_Manager::Address_Standing standing = m_Manager->addressStanding(m_PeerAddress);
  if (standing.denied) {
    drop();
    return true;
  }
  const HttpQueryHttpRequest& request = m_Parser->get();
  const unsigned version = request.version();
  std::string extra;
  uint32_t code = ERROR_ok;
  const Http_Query_Parse_Result head = parseHttpQueryHead(request);
  if (standing.flooding) {
    code = ERROR_client_is_flooding;
    if (standing.floodWaitSeconds >= 1) extra = "please wait " + std::to_string(standing.floodWaitSeconds) + " seconds";
  } else if (const auto* error = std::get_if<Http_Query_Error>(&head)) {
    code = error->code;
    extra = error->message;
  } else if (const auto refusal = checkHttpQueryKey(*m_Manager, std::get<Http_Query_Request>(head).apiKey)) {
    code = refusal->code;
    extra = refusal->extra;
  } else {
    return false;
  }
  m_Guard.cancel();
  sendHttpQueryError(m_Manager, m_Stream, version, code, extra);
  return true;
}

void Query_Http_Connection::onRequest() {
  m_Guard.cancel();
  const HttpQueryHttpRequest request = m_Parser->release();
  std::shared_ptr<Http_Query_Stream> stream = m_Stream;
  const Http_Query_Parse_Result parsed = parseHttpQueryRequest(request);
  if (const auto* error = std::get_if<Http_Query_Error>(&parsed)) {
    sendHttpQueryError(m_Manager, std::move(stream), request.version(), error->code, error->message);
  } else {
    executeHttpQuery(m_Manager, std::move(stream), std::get<Http_Query_Request>(parsed));
  }
}
