#pragma once
// The one reply of an HTTP query connection. A command reply collects the
// text lines of its command and, at the closing "error" line, writes them as
// JSON with status 200; an error reply (400 or 401) is written at once. The
// reply owns the connection's stream from its making to the end of its write.
//
// Threads: on_line and fail are called by the HTTP session under its mutex;
// the reply's own mutex guards its state, since the write completes on the
// stream's strand. The write holds a strong reference to the reply.

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "query/http/http_query_reply.h"
#include "thread/mutex.h"

class Http_Query_Stream;
class Query_Manager;

class Query_Http_Response_Interface {
 public:
  virtual ~Query_Http_Response_Interface() = default;
  virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
  virtual boost::asio::ip::tcp::endpoint remote_endpoint() const = 0;
  // One records line of the command's reply.
  virtual void on_line(const std::string& line) = 0;
  // The result that completes the reply.
  virtual void on_result(const CommandReply& result) = 0;
  // The command will never run: answers with an error reply for `code`.
  virtual void fail(uint32_t code) = 0;
};

class Query_Http_Response : public Query_Http_Response_Interface,
                            public std::enable_shared_from_this<Query_Http_Response> {
 public:
  // A command reply, collecting. Throws a system error when the stream's
  // endpoints could not be read.
  Query_Http_Response(std::shared_ptr<Query_Manager> manager, std::shared_ptr<Http_Query_Stream> stream,
                      unsigned version);
  // An error reply, ready to send.
  Query_Http_Response(std::shared_ptr<Query_Manager> manager, std::shared_ptr<Http_Query_Stream> stream,
                      HttpQueryHttpResponse response);

  boost::asio::ip::tcp::endpoint local_endpoint() const override { return m_Local; }
  boost::asio::ip::tcp::endpoint remote_endpoint() const override { return m_Remote; }
  void on_line(const std::string& line) override;
  void on_result(const CommandReply& result) override;
  void fail(uint32_t code) override;

  // Writes the finished reply; the stream ends when the write does.
  void startWrite();

 private:
  enum class State { collecting, sending, done };

  std::shared_ptr<Query_Manager> m_Manager;
  std::shared_ptr<Http_Query_Stream> m_Stream;
  boost::asio::ip::tcp::endpoint m_Local;
  boost::asio::ip::tcp::endpoint m_Remote;
  Mutex m_Mutex;
  State m_State GUARDED_BY(m_Mutex);
  unsigned m_Version GUARDED_BY(m_Mutex) = 11;
  nlohmann::json m_Document GUARDED_BY(m_Mutex);
  HttpQueryHttpResponse m_Response GUARDED_BY(m_Mutex);
};

// Builds and writes an error reply for `code` over the stream; the reply
// takes the stream over. Logs and drops the connection when its endpoints
// cannot be read.
void sendHttpQueryError(const std::shared_ptr<Query_Manager>& manager, std::shared_ptr<Http_Query_Stream> stream,
                        unsigned version, uint32_t code, std::string_view extraMessage);
