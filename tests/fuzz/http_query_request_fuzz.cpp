// The HTTP query's request reader: the bytes of one connection through the
// HTTP parser with the listener's limits, the head checked alone once it is
// complete (as the connection does before reading the body), then the whole
// request into a command line; and,
// without the HTTP framing, a first line taken as the request target and the
// rest as a JSON body, so routing and body conversion are reached directly.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "query/http/http_query_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  boost::beast::http::request_parser<boost::beast::http::string_body> parser;
  parser.header_limit(8192);
  parser.body_limit(1024 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  const size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (!ec && parser.is_header_done()) {
    parseHttpQueryHead(parser.get());
    parser.eager(true);
    if (used < size) parser.put(boost::asio::buffer(data + used, size - used), ec);
    if (!ec && parser.is_done()) parseHttpQueryRequest(parser.get());
  }

  const size_t lineEnd = input.find('\n');
  HttpQueryHttpRequest request;
  request.method(boost::beast::http::verb::post);
  try {
    request.target(std::string(input.substr(0, lineEnd)));
  } catch (...) {
    return 0;  // a target the HTTP library itself refuses never reaches us
  }
  if (lineEnd != std::string_view::npos) request.body() = std::string(input.substr(lineEnd + 1));
  request.prepare_payload();
  parseHttpQueryRequest(request);
  return 0;
}
