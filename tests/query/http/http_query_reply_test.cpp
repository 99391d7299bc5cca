// The reply side of the HTTP query: text replies and errors as JSON, and the
// HTTP head every reply carries.

#include <gtest/gtest.h>

#include <regex>

#include "query/http/http_query_reply.h"

using nlohmann::json;

namespace {

// Data lines are added to one document in turn and the error line comes last, as in a real reply.
// The JSON library keeps object keys sorted, so the expected texts below have "body" before
// "status" and the status fields in alphabetical order.
std::string replyOf(const std::vector<std::string>& dataLines, const std::string& errorLine) {
  json document;
  for (const std::string& line : dataLines) appendReplyRecords(line, document);
  buildReplyJson(errorLine, document);
  return httpQueryJsonText(document);
}

TEST(HttpQueryReply, CommandRepliesBecomeJson) {
  // A bar separates records, and each further data line adds its records to the same array. A name
  // without a value becomes an empty string, and of a repeated name the last value stays, so "b
  // c=2 c=3" gives c as 3. Without data there is no body at all. Values are strings even when they
  // look like numbers; only the status code is a number.
  const struct {
    std::vector<std::string> data;
    // A failed_permid of 6 is turned into the permission's name and 0 is left out. An empty line
    // gives code 1, while a line that only lacks its id gives code 0.
    std::string error;
    std::string json;
  } cases[] = {
      {{}, "error id=0 msg=ok", R"({"status":{"code":0,"message":"ok"}})"},
      {{}, "error id=1024 msg=invalid\\sserverID", R"({"status":{"code":1024,"message":"invalid serverID"}})"},
      {{"clid=1 client_nickname=a\\sb|clid=2 client_nickname=c"},
       "error id=0 msg=ok",
       R"({"body":[{"clid":"1","client_nickname":"a b"},{"clid":"2","client_nickname":"c"}],)"
       R"("status":{"code":0,"message":"ok"}})"},
      {{"a=1", "b c=2 c=3"},
       "error id=0 msg=ok",
       R"({"body":[{"a":"1"},{"b":"","c":"3"}],"status":{"code":0,"message":"ok"}})"},
      {{},
       "error id=2568 msg=insufficient\\sclient\\spermissions failed_permid=6 return_code=7 extra_msg=x",
       R"({"status":{"code":2568,"extra_message":"x","failed_permission":"b_serverinstance_permission_find",)"
       R"("message":"insufficient client permissions","return_code":"7"}})"},
      {{}, "error id=5 msg=x failed_permid=0", R"({"status":{"code":5,"message":"x"}})"},
      {{}, "", R"({"status":{"code":1,"message":"undefined error"}})"},
      {{}, "error msg=x", R"({"status":{"code":0,"message":"x"}})"},
      // Text that is not UTF-8 is replaced, never an exception.
      {{"name=\xff\xfe"},
       "error id=0 msg=ok",
       "{\"body\":[{\"name\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}],\"status\":{\"code\":0,\"message\":\"ok\"}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(replyOf(c.data, c.error), c.json) << c.error;
}

TEST(HttpQueryReply, ErrorsCarryTheCodeTextAndTheirStatus) {
  EXPECT_EQ(httpQueryJsonText(httpQueryErrorDocument(5124, "api key missing")),
            R"({"status":{"code":5124,"extra_message":"api key missing","message":"missing apikey"}})");
  // An empty detail leaves extra_message out instead of sending an empty one.
  EXPECT_EQ(httpQueryJsonText(httpQueryErrorDocument(7, "")), R"({"status":{"code":7,"message":"canceled"}})");
  // A code without a text of its own keeps its number and gets a general message.
  EXPECT_EQ(httpQueryJsonText(httpQueryErrorDocument(0xFFFF, "")),
            R"({"status":{"code":65535,"message":"unknown error code"}})");
  // The three codes about the login or key in this table answer 401; the others tried here answer
  // 400, whatever went wrong.
  const struct {
    uint32_t code;
    unsigned status;
  } statuses[] = {{5120, 401}, {5122, 401}, {5124, 401}, {1538, 400}, {7, 400}, {512, 400}};
  for (const auto& s : statuses) EXPECT_EQ(httpQueryErrorStatus(s.code), s.status) << s.code;
}

TEST(HttpQueryReply, DatesAreImfFixdate) {
  // The day is padded to two digits, which a date with a day below 10 shows.
  EXPECT_EQ(httpDate(1772694249), "Thu, 05 Mar 2026 07:04:09 GMT");
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The current time cannot be compared with a fixed text, so only the shape is checked.
  EXPECT_TRUE(std::regex_match(httpDateNow(), std::regex("[A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} "
                                                         "\\d\\d:\\d\\d:\\d\\d GMT")));
}

TEST(HttpQueryReply, TheHeadClosesTheConnectionAndHasNoLength) {
  const struct {
    unsigned version;
    std::string head;
  } cases[] = {
      {11, "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n"},
      {10, "HTTP/1.0 401 Unauthorized\r\n"},
  };
  for (const auto& c : cases) {
    auto response = makeHttpQueryResponse(c.version, httpQueryErrorDocument(5124, "api key missing"), 401,
                                          "3.0.0 [Build: x]", "Thu, 05 Mar 2026 07:04:09 GMT");
    const std::string text = serializeHttpQueryResponse(response);
    EXPECT_EQ(text.rfind(c.head, 0), 0u) << text;
    // The search text runs from the Date line through the blank line into the body, so it also
    // fixes the order of these headers and lets no other header in between.
    EXPECT_NE(text.find("\r\nDate: Thu, 05 Mar 2026 07:04:09 GMT\r\nServer: Korvalink Server 3.0.0 [Build: x]\r\n"
                        "Content-Type: application/json\r\nCache-Control: no-store\r\n\r\n{\"status\""),
              std::string::npos)
        << text;
    // Without a length the client takes the end of the connection as the end of the body, which
    // works only because the connection closes.
    EXPECT_EQ(text.find("Content-Length"), std::string::npos) << text;
    EXPECT_EQ(text.find("keep-alive"), std::string::npos) << text;
    // The body has to be complete and be the last thing in the text.
    EXPECT_TRUE(text.ends_with("\"message\":\"missing apikey\"}}")) << text;
  }
}

}  // namespace
