#pragma once
// Turns one HTTP query request into a ServerQuery command line: the verb is
// checked, the API key taken from the X-API-KEY header or an api-key query
// item, the path routed to a command and an optional server selector, and
// the query items and a JSON body become the command's parameters.
//
// Pure functions without state: safe from any thread.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

class CommandBuilder;

using HttpQueryHttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Which virtual server a request addresses: none (the key's own), an id, or
// a voice port.
struct Http_Query_Selector {
  enum Kind { none, by_id, by_port };
  Kind kind = none;
  uint64_t serverId = 0;
  uint16_t port = 0;
};

struct Http_Query_Request {
  unsigned version = 11;  // 10 or 11, as the request came
  Http_Query_Selector selector;
  std::string commandLine;
  std::string apiKey;  // may be empty
};

struct Http_Query_Error {
  uint32_t code = 0;
  std::string message;
};

using Http_Query_Parse_Result = std::variant<Http_Query_Error, Http_Query_Request>;

Http_Query_Parse_Result parseHttpQueryRequest(const HttpQueryHttpRequest& request);

// `target` is the request target without its leading "/". Adds the command
// word and the query items to `builder`, sets `selector` and, from an
// api-key item, `apiKey` (which may already hold the header's key).
std::optional<Http_Query_Error> routeHttpQuery(std::string_view target, Http_Query_Selector& selector,
                                               std::string& apiKey, CommandBuilder& builder);

// Deepest nesting of arrays and objects a JSON body may have; a deeper body
// is refused before a document is built, so a request's cost does not
// depend on its shape.
inline constexpr std::size_t kHttpQueryJsonDepthLimit = 32;

enum class Http_Query_Json_Result { ok, invalid, too_deep };

// invalid when the body is not JSON, too_deep past kHttpQueryJsonDepthLimit.
// A value of a type a command parameter cannot take (boolean, fraction,
// object) throws the JSON library's type_error.
Http_Query_Json_Result jsonBodyToParameters(std::string_view body, CommandBuilder& builder);

// The request's head alone: verb, API key, path and query items, as
// parseHttpQueryRequest checks them; the body is not looked at. Lets a
// request be answered before its body is read.
Http_Query_Parse_Result parseHttpQueryHead(const HttpQueryHttpRequest& request);
