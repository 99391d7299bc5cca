/*
 * Builds the JSON document that answers an HTTP query and turns it into response bytes. Data lines
 * are parsed into records and appended to "body", while the closing result, either a reply object
 * or an error line, passes through statusObject into "status". The caller holds the document
 * between these steps and hands it to makeHttpQueryResponse when it is complete, because the text
 * is produced there; serialization then joins head and body.
 */
#include "query/http/http_query_reply.h"

#include <boost/beast/http/write.hpp>
#include <sstream>

#include "common/text/command_escape.h"
#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "common/ids/permission_ids.h"

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

json recordObject(const ParameterParser& record) {
  json object = json::object();
  for (uint32_t i = 0; i < record.getParamCount(); ++i) {
    // A repeated name keeps its last value.
    object[std::string(record.getNameAt(i))] = unescapeCommandString(record.getRawValueAt(i));
  }
  return object;
}

// A line that parses but holds no parameters is refused too, so both callers go on with at least
// one.
bool parseLine(std::string_view line, ParameterParser& parser) {
  return parser.parse(line.data(), line.size()) && parser.getParamCount() > 0;
}

}  // namespace

bool appendReplyRecords(std::string_view line, json& document) {
  ParameterParser parser;
  if (!parseLine(line, parser)) return false;
  ParameterRecordList records;
  records.assign(parser);
  // Reached only after a successful parse, so a bad line does not even create the member. On first
  // use it is null and becomes an array; later lines append to the same array.
  json& body = document["body"];
  if (!body.is_array()) body = json::array();
  while (ParameterParser* record = records.next()) body.push_back(recordObject(*record));
  return true;
}

namespace {

// Empty optional texts and permission 0 count as absent and get no member, while code and message
// are always present.
json statusObject(uint32_t code, std::string message, std::string extra, std::string returnCode,
                  uint32_t failedPermission) {
  json status = json::object();
  status["code"] = code;
  status["message"] = std::move(message);
  if (!extra.empty()) status["extra_message"] = std::move(extra);
  if (!returnCode.empty()) status["return_code"] = std::move(returnCode);
  if (failedPermission != 0) status["failed_permission"] = getPermissionName(failedPermission);
  return status;
}

}  // namespace

// Replaces "status" alone, so records already gathered in "body" stay.
void buildReplyJson(const CommandReply& reply, json& document) {
  document["status"] = statusObject(reply.wireCode(), reply.message(), reply.extraMessage, reply.returnCode,
                                    reply.wireFailedPermission());
}

void buildReplyJson(std::string_view errorLine, json& document) {
  ParameterParser parser;
  if (!parseLine(errorLine, parser)) {
    document["status"] = statusObject(1, "undefined error", "", "", 0);
    return;
  }
  ParameterRecordList records;
  records.assign(parser);
  ParameterParser& first = *records.next();
  uint32_t cursor = 0;
  const uint16_t id = first.hasParameter("id") ? first.getUInt16("id", cursor) : 0;
  // A missing name gives an empty string: statusObject then leaves out extra_message or
  // return_code, but sends message as "".
  auto text = [&first](std::string_view name) {
    uint32_t at = 0;
    return first.hasParameter(name) ? unescapeCommandString(first.getRawValueAt(first.findParam(name, at)))
                                    : std::string();
  };
  uint32_t permission = 0;
  if (first.hasParameter("failed_permid")) {
    // Starts this lookup from 0 again, whatever the id lookup left in the cursor.
    cursor = 0;
    permission = first.getUInt32("failed_permid", cursor);
  }
  document["status"] = statusObject(id, text("msg"), text("extra_msg"), text("return_code"), permission);
}

json httpQueryErrorDocument(uint32_t code, std::string_view extraMessage) {
  json status = json::object();
  status["code"] = code;
  // A null pointer cannot become a JSON string, so a code without a text gets a fixed one.
  const char* text = getErrorMessageText(code);
  status["message"] = text != nullptr ? text : "unknown error code";
  if (!extraMessage.empty()) status["extra_message"] = std::string(extraMessage);
  json document = json::object();
  document["status"] = std::move(status);
  return document;
}

unsigned httpQueryErrorStatus(uint32_t code) {
  switch (code) {
    case ERROR_out_of_scope:
    case ERROR_invalid_apikey:
    case ERROR_missing_apikey:
      return 401;
    default:
      return 400;
  }
}

std::string httpQueryJsonText(const json& document) {
  return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string httpDate(std::time_t time) {
  // HTTP dates use English names whatever the locale, which strftime would follow. The order
  // matches tm_wday, where Sunday is 0, and tm_mon, where January is 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  // Fills the local buffer, whereas gmtime would share a static one between threads.
  gmtime_r(&time, &utc);
  char text[40];
  // tm_year counts from 1900, so 126 prints as 2026.
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string httpDateNow() { return httpDate(std::time(nullptr)); }

HttpQueryHttpResponse makeHttpQueryResponse(unsigned version, const json& document, unsigned status,
                                            const std::string& versionText, const std::string& date) {
  HttpQueryHttpResponse response;
  response.version(version);
  response.result(status);
  response.body() = httpQueryJsonText(document);
  // Has to follow version(), which decides how Beast expresses this in the Connection field.
  response.keep_alive(false);
  response.set(http::field::date, date);
  response.set(http::field::server, "Korvalink Server " + versionText);
  response.set(http::field::content_type, "application/json");
  response.set(http::field::cache_control, "no-store");
  return response;
}

std::string serializeHttpQueryResponse(HttpQueryHttpResponse& response) {
  std::ostringstream out;
  // Streaming the base writes the status line, the fields and the empty line that ends them, so
  // the body can follow directly.
  out << response.base();
  return out.str() + response.body();
}
