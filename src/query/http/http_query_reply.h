#pragma once
// The JSON replies of the HTTP query: the records of a command's data lines
// go into "body" (every value a string), its closing result into "status"; errors found before a command could run get a "status" alone.
// Every reply is sent with Connection: close and no Content-Length: the body
// ends when the connection does.
//
// Pure functions without state: safe from any thread.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/net/command_reply.h"

using HttpQueryHttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Adds one object per record of a data line to "body". False (document
// unchanged) when the line cannot be parsed.
bool appendReplyRecords(std::string_view line, nlohmann::json& document);

// Fills "status" from the result that closes a command's reply.
void buildReplyJson(const CommandReply& reply, nlohmann::json& document);
// The same from a closing "error" line as written; a line that cannot be
// parsed gives code 1, "undefined error".
void buildReplyJson(std::string_view errorLine, nlohmann::json& document);

// {"status":{"code":..,"message":<the code's text>[,"extra_message":..]}}.
nlohmann::json httpQueryErrorDocument(uint32_t code, std::string_view extraMessage);

// 401 for the key and scope refusals (ERROR_out_of_scope, ERROR_invalid_apikey, ERROR_missing_apikey), else 400.
unsigned httpQueryErrorStatus(uint32_t code);

// Compact JSON; text that is not valid UTF-8 gets U+FFFD instead of failing.
std::string httpQueryJsonText(const nlohmann::json& document);

// IMF-fixdate of a UTC time: "Thu, 05 Mar 2026 07:04:09 GMT".
std::string httpDate(std::time_t time);
std::string httpDateNow();

// The whole reply: version, status, keep-alive off, Date, Server ("Korvalink
// Server " + versionText), Content-Type and Cache-Control, the JSON body.
HttpQueryHttpResponse makeHttpQueryResponse(unsigned version, const nlohmann::json& document, unsigned status,
                                            const std::string& versionText, const std::string& date);

// The reply as bytes on the wire, without Content-Length.
std::string serializeHttpQueryResponse(HttpQueryHttpResponse& response);
