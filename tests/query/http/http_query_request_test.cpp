// The request side of the HTTP query: verbs, routes, API keys and JSON
// bodies turned into one command line.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "query/http/http_query_request.h"

namespace http = boost::beast::http;

namespace {

// The 11 is Beast's way of writing HTTP/1.1. The key header is set only for a key that is not
// empty, so by default the request has no such header at all.
HttpQueryHttpRequest makeRequest(http::verb verb, const std::string& target, const std::string& body = "",
                                 const std::string& headerKey = "") {
  HttpQueryHttpRequest request(verb, target, 11);
  if (!headerKey.empty()) request.set("x-api-key", headerKey);
  request.body() = body;
  return request;
}

// Gives a readable text instead of failing when the request was accepted, so a test that expects
// an error shows both texts side by side. It also checks that every error passing through it
// carries code 1538.
std::string errorOf(const Http_Query_Parse_Result& result) {
  const auto* error = std::get_if<Http_Query_Error>(&result);
  if (error == nullptr) return "(no error)";
  EXPECT_EQ(error->code, 1538u);
  return error->message;
}

TEST(HttpQueryRequest, PathsRouteToACommandAndAServer) {
  // A number alone in front of the command is a server id. Dot segments are resolved first, so
  // /byid/./2/../3/whoami is /byid/3/whoami. Ports are cut to 16 bits: 75523 - 65536 = 9987. A
  // plus and %20 both decode to a blank, which the command line then writes as \s, and empty query
  // items vanish.
  const struct {
    std::string target;
    std::string line;
    Http_Query_Selector::Kind kind;
    uint64_t serverId;
    uint16_t port;
  } cases[] = {
      {"/serverlist", "serverlist", Http_Query_Selector::none, 0, 0},
      {"/1/clientlist", "clientlist", Http_Query_Selector::by_id, 1, 0},
      {"/byid/1/clientlist", "clientlist", Http_Query_Selector::by_id, 1, 0},
      {"/byport/9987/clientlist", "clientlist", Http_Query_Selector::by_port, 0, 9987},
      {"/byport/75523/clientlist", "clientlist", Http_Query_Selector::by_port, 0, 9987},
      {"/byid/./2/../3/whoami", "whoami", Http_Query_Selector::by_id, 3, 0},
      {"/clientlist?-uid&cid=5", "clientlist -uid cid=5", Http_Query_Selector::none, 0, 0},
      {"/sendtextmessage?msg=hello+big%20world&target=1", "sendtextmessage msg=hello\\sbig\\sworld target=1",
       Http_Query_Selector::none, 0, 0},
      {"/whoami?&&", "whoami", Http_Query_Selector::none, 0, 0},
  };
  for (const auto& c : cases) {
    const auto result = parseHttpQueryRequest(makeRequest(http::verb::get, c.target));
    const auto* parsed = std::get_if<Http_Query_Request>(&result);
    // errorOf is evaluated only when the assertion fails, so a refused request prints its reason.
    ASSERT_NE(parsed, nullptr) << c.target << ": " << errorOf(result);
    EXPECT_EQ(parsed->commandLine, c.line) << c.target;
    EXPECT_EQ(parsed->selector.kind, c.kind) << c.target;
    EXPECT_EQ(parsed->selector.serverId, c.serverId) << c.target;
    EXPECT_EQ(parsed->selector.port, c.port) << c.target;
    EXPECT_EQ(parsed->version, 11u);
  }
}

TEST(HttpQueryRequest, BadRequestsNameTheirFault) {
  // Several rows depend on the order of the checks. The number is read before the word in front of
  // it, so /foo/x/ complains about x, and only /foo/1/ gets as far as foo. A slash at the end
  // makes two parts, so "clientlist" is read as a server id. Twenty nines do not fit 64 bits. A
  // key in both header and query counts as given twice. Valid JSON with a value of the wrong kind
  // has a different message from text that is not JSON.
  const struct {
    http::verb verb;
    std::string target;
    std::string body;
    std::string header;
    std::string message;
  } cases[] = {
      {http::verb::put, "/whoami", "", "", "invalid verb, only GET and POST are allowed."},
      {http::verb::delete_, "/whoami", "", "", "invalid verb, only GET and POST are allowed."},
      {http::verb::head, "/whoami", "", "", "invalid verb, only GET and POST are allowed."},
      {http::verb::get, "/foo/1/clientlist", "", "", "expected first part of path as byid or byport"},
      {http::verb::get, "/foo/x/clientlist", "", "", "invalid stoull argument"},
      {http::verb::get, "/clientlist/", "", "", "invalid stoull argument"},
      {http::verb::get, "/99999999999999999999/whoami", "", "", "stoull argument out of range"},
      {http::verb::get, "/", "", "", "invalid path"},
      {http::verb::get, "/a/1/b/c", "", "", "invalid path"},
      {http::verb::get, "/who ami", "", "", "invalid path"},
      {http::verb::get, "/whoami?api-key=a", "", "b", "api key has been specified more then once"},
      {http::verb::get, "/whoami?api-key=a&api-key=b", "", "", "api key has been specified more then once"},
      {http::verb::post, "/clientpoke", "{\"a\":true}", "", "failed to parse json"},
      {http::verb::post, "/clientpoke", "{\"a\":1.5}", "", "failed to parse json"},
      {http::verb::post, "/clientpoke", "{\"a\":{\"b\":1}}", "", "failed to parse json"},
      {http::verb::post, "/clientpoke", "{\"a\":[true]}", "", "failed to parse json"},
      {http::verb::post, "/clientpoke", "x", "", "invalid json"},
  };
  for (const auto& c : cases) {
    const auto result = parseHttpQueryRequest(makeRequest(c.verb, c.target, c.body, c.header));
    EXPECT_EQ(errorOf(result), c.message) << c.target << " " << c.body;
  }
}

TEST(HttpQueryRequest, TheKeyComesFromTheHeaderOrOneQueryItem) {
  auto fromHeader = parseHttpQueryRequest(makeRequest(http::verb::get, "/whoami", "", "K1"));
  ASSERT_TRUE(std::holds_alternative<Http_Query_Request>(fromHeader));
  EXPECT_EQ(std::get<Http_Query_Request>(fromHeader).apiKey, "K1");
  // %2B decodes to a plus, whereas a bare plus would become a blank.
  auto fromQuery = parseHttpQueryRequest(makeRequest(http::verb::get, "/whoami?api-key=K%2B2&x=1"));
  ASSERT_TRUE(std::holds_alternative<Http_Query_Request>(fromQuery));
  EXPECT_EQ(std::get<Http_Query_Request>(fromQuery).apiKey, "K+2");
  // The key is taken out of the query items, so it does not end up among the command's parameters.
  EXPECT_EQ(std::get<Http_Query_Request>(fromQuery).commandLine, "whoami x=1");
  auto none = parseHttpQueryRequest(makeRequest(http::verb::get, "/whoami"));
  // A missing key is no error at this stage; it is reported as an empty string.
  EXPECT_EQ(std::get<Http_Query_Request>(none).apiKey, "");
}

TEST(HttpQueryRequest, JsonBodiesBecomeParametersWithArraysLast) {
  // Query items come first, then the body's single values in key order, then arrays. So msg goes
  // before clid, although clid sorts first, and [1,2] becomes clid=1|clid=2. Null gives a bare
  // name. In an array of objects the stray 5 is dropped, and a body that is only a string adds
  // nothing. The largest unsigned 64-bit number comes out as -1, being written as a signed one.
  const struct {
    std::string target;
    std::string body;
    std::string line;
  } cases[] = {
      {"/byid/1/clientpoke?return_code=7", "{\"msg\":\"hello world\",\"clid\":[1,2]}",
       "clientpoke return_code=7 msg=hello\\sworld clid=1|clid=2"},
      {"/clientedit", "{\"z\":-3,\"a\":null,\"b\":\"x|y\"}", "clientedit a b=x\\py z=-3"},
      {"/clientedit", "[{\"clid\":1},{\"clid\":2},5]", "clientedit clid=1|clid=2"},
      {"/clientedit", "\"just text\"", "clientedit"},
      {"/clientedit", "", "clientedit"},
      {"/clientedit", "{\"big\":18446744073709551615}", "clientedit big=-1"},
  };
  for (const auto& c : cases) {
    const auto result = parseHttpQueryRequest(makeRequest(http::verb::post, c.target, c.body));
    const auto* parsed = std::get_if<Http_Query_Request>(&result);
    ASSERT_NE(parsed, nullptr) << c.body << ": " << errorOf(result);
    EXPECT_EQ(parsed->commandLine, c.line) << c.body;
  }
  // A GET body is never read.
  const auto get = parseHttpQueryRequest(makeRequest(http::verb::get, "/whoami", "x"));
  EXPECT_EQ(std::get<Http_Query_Request>(get).commandLine, "whoami");
}

// For example, depth 2 with "[" and "]" around nothing gives [[]].
std::string nested(size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(HttpQueryRequest, BodiesNestedPastTheLimitAreRefusedWithTheirOwnMessage) {
  // Taken from the header, so the cases move along when the limit changes.
  const size_t limit = kHttpQueryJsonDepthLimit;
  // Each limit is tried from both sides. The limit - 1 objects around an inner {} make exactly
  // `limit` levels, so the depth passes and the content is what gets refused. Text after a
  // complete document is a plain JSON error, not one of depth.
  const struct {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {nested(limit, "[", "", "]"), ""},
      {nested(limit + 1, "[", "", "]"), "json nested too deep"},
      {nested(limit - 1, "{\"a\":", "{}", "}"), "failed to parse json"},  // deep but whole: an object value
      {nested(limit + 1, "{\"a\":", "1", "}"), "json nested too deep"},
      // Brackets inside strings do not count.
      {"{\"msg\":\"" + std::string(1000, '[') + "\"}", ""},
      // Never closed: refused at the first level past the limit.
      {std::string(500000, '['), "json nested too deep"},
      {nested(3, "[", "", "]") + "x", "invalid json"},
  };
  for (const auto& c : cases) {
    const auto result = parseHttpQueryRequest(makeRequest(http::verb::post, "/whoami", c.body));
    if (c.error.empty()) {
      // The body is cut to 60 characters in the failure text, as one of them is half a million
      // long.
      EXPECT_NE(std::get_if<Http_Query_Request>(&result), nullptr) << c.body.substr(0, 60) << ": " << errorOf(result);
    } else {
      EXPECT_EQ(errorOf(result), c.error) << c.body.substr(0, 60);
    }
  }
}

TEST(HttpQueryRequest, TheHeadAloneGivesTheKeyAndTheHeadsErrors) {
  // A full parse of this POST would fail on its body, so success below shows that the head is read
  // without it.
  HttpQueryHttpRequest request = makeRequest(http::verb::post, "/whoami?api-key=Q", "not json at all");
  const auto head = parseHttpQueryHead(request);
  ASSERT_NE(std::get_if<Http_Query_Request>(&head), nullptr) << errorOf(head);
  EXPECT_EQ(std::get<Http_Query_Request>(head).apiKey, "Q");
  EXPECT_EQ(std::get<Http_Query_Request>(head).commandLine, "whoami");
  // Verb and path errors are the same as from the full parse, so a caller can refuse a request
  // before it has the body.
  EXPECT_EQ(errorOf(parseHttpQueryHead(makeRequest(http::verb::put, "/whoami", "x"))),
            "invalid verb, only GET and POST are allowed.");
  EXPECT_EQ(errorOf(parseHttpQueryHead(makeRequest(http::verb::get, "/foo/1/x"))),
            "expected first part of path as byid or byport");
}

TEST(HttpQueryRequest, TheVersionOfTheRequestIsKept) {
  // Built by hand because makeRequest fixes the version at 11.
  HttpQueryHttpRequest request(http::verb::get, "/whoami", 10);
  const auto result = parseHttpQueryRequest(request);
  EXPECT_EQ(std::get<Http_Query_Request>(result).version, 10u);
}

}  // namespace
