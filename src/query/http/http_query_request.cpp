/*
 * Turns an HTTP request into a command line, a server selector and an API key. parseHead checks
 * the method, reads the key field and gives the target to routeHttpQuery, which puts the command
 * word and query items into a CommandBuilder. For a POST, jsonBodyToParameters then adds the body
 * to the same builder, and its text is taken only after that. Refusals travel as an
 * Http_Query_Error inside the result; exceptions from path numbers or JSON values are turned into
 * one by the callers further up.
 */
#include "query/http/http_query_request.h"

#include <uriparser/Uri.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <vector>

#include "common/text/command_builder.h"
#include "common/ids/error_codes.h"

namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// Refusals made here share one error code; only the text tells them apart.
Http_Query_Error requestError(std::string message) { return {ERROR_invalid_parameter, std::move(message)}; }

// A path number read like std::stoull in base 10; the messages name the
// function so callers see the same texts whatever the library prints.
uint64_t pathNumber(const std::string& text) {
  try {
    // Reading stops at the first character that is not a digit, so "12abc" gives 12, while "abc"
    // or an empty segment throws.
    return std::stoull(text, nullptr, 10);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoull argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoull argument out of range");
  }
}

// uriparser marks an absent component with null pointers. The range is not null-terminated, hence
// the copy by its two ends.
std::string rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return std::string(range.first, range.afterLast);
}

// The URI and its query list freed on every path out.
struct ParsedUri {
  UriUriA uri{};
  // Set only after a successful parse, since uriParseSingleUriA frees its own partial result on
  // failure.
  bool parsed = false;
  ~ParsedUri() {
    if (parsed) uriFreeUriMembersA(&uri);
  }
};

// Like ParsedUri, this must not be copied: both copies would free the same memory.
struct QueryList {
  UriQueryListA* items = nullptr;
  ~QueryList() {
    if (items != nullptr) uriFreeQueryListA(items);
  }
};

// A scalar member value as parameter text; throws type_error for anything a
// parameter cannot carry.
void addJsonValue(const std::string& name, const json& value, CommandBuilder& builder) {
  // {"a":5,"b":null} gives a the text 5 and b an empty value; strings pass as they are.
  if (value.is_number_integer()) {
    builder.addKeyValue(name, std::to_string(value.get<int64_t>()), true);
  } else if (value.is_null()) {
    builder.addKeyValue(name, "", true);
  } else {
    builder.addKeyValue(name, value.get<std::string>(), true);  // throws for bool, float, object, array
  }
}

// Scalar members first, by name; then each array member as one record per
// element, so repeated names come last although they may sort first.
void jsonObjectToParameters(const json& object, CommandBuilder& builder) {
  for (const auto& [name, value] : object.items()) {
    if (!value.is_array()) addJsonValue(name, value, builder);
  }
  // The object iterates sorted by name, hence the two passes: {"a":[1,2],"b":4} adds b=4 first,
  // then a=1 and a=2, each followed by nextRecord.
  for (const auto& [name, value] : object.items()) {
    if (!value.is_array()) continue;
    for (const json& element : value) {
      addJsonValue(name, element, builder);
      builder.nextRecord();
    }
  }
}

// Walks a body with the JSON library's event parser, keeping only the
// nesting depth: stops at the first level past the limit.
class DepthCheck : public nlohmann::json_sax<json> {
 public:
  bool tooDeep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // Stops with tooDeep still false, which is how a syntax error is told from a depth refusal.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // The level is counted before the comparison, so a depth equal to the limit still passes.
    // Returning false makes sax_parse stop and fail.
    if (++m_Depth <= kHttpQueryJsonDepthLimit) return true;
    tooDeep = true;
    return false;
  }
  bool leave() {
    --m_Depth;
    return true;
  }
  std::size_t m_Depth = 0;
};

// The head's checks; the command word and query items go to `builder`.
Http_Query_Parse_Result parseHead(const HttpQueryHttpRequest& request, CommandBuilder& builder) {
  const http::verb verb = request.method();
  if (verb != http::verb::get && verb != http::verb::post) {
    return requestError("invalid verb, only GET and POST are allowed.");
  }
  Http_Query_Request parsed;
  parsed.version = request.version();
  // Field names compare without case in Beast; the first field counts.
  if (const auto field = request.find("X-API-KEY"); field != request.end()) {
    parsed.apiKey = std::string(field->value());
  }
  try {
    std::string_view target(request.target().data(), request.target().size());
    // Drops the leading slash, so "/1/name" is routed as "1/name".
    if (!target.empty()) target.remove_prefix(1);
    // The key from the header field goes in with the call, so an api-key query item on top of it
    // is refused as a second key.
    if (auto error = routeHttpQuery(target, parsed.selector, parsed.apiKey, builder)) return *error;
  } catch (const std::exception& e) {
    return requestError(e.what());
  }
  return parsed;
}

}  // namespace

// A bad path number leaves this function as an exception, not as a returned error; parseHead
// catches it and uses its text.
std::optional<Http_Query_Error> routeHttpQuery(std::string_view target, Http_Query_Selector& selector,
                                               std::string& apiKey, CommandBuilder& builder) {
  // The parser needs null-terminated text and its ranges may point into it, so this copy is
  // declared before `parsed` and outlives it.
  const std::string text(target);
  ParsedUri parsed;
  const char* errorPos = nullptr;
  if (uriParseSingleUriA(&parsed.uri, text.c_str(), &errorPos) != URI_SUCCESS) return requestError("invalid path");
  parsed.parsed = true;
  // Has to run before the segments are read, because it rewrites the path: "%62yid" becomes
  // "byid".
  if (uriNormalizeSyntaxA(&parsed.uri) != URI_SUCCESS) return requestError("invalid path");

  std::vector<std::string> segments;
  for (const UriPathSegmentA* segment = parsed.uri.pathHead; segment != nullptr; segment = segment->next) {
    segments.push_back(rangeText(segment->text));
  }
  // Clears whatever the caller passed in, so a path with the command alone leaves the default
  // selector.
  selector = Http_Query_Selector{};
  std::string command;
  if (segments.size() == 1) {
    command = segments[0];
  } else if (segments.size() == 2) {
    selector.kind = Http_Query_Selector::by_id;
    selector.serverId = pathNumber(segments[0]);
    command = segments[1];
  } else if (segments.size() == 3) {
    // Read before the keyword is checked, so "other/abc/name" reports the number, not the first
    // part.
    const uint64_t number = pathNumber(segments[1]);
    if (segments[0] == "byid") {
      selector.kind = Http_Query_Selector::by_id;
      selector.serverId = number;
    } else if (segments[0] == "byport") {
      selector.kind = Http_Query_Selector::by_port;
      selector.port = static_cast<uint16_t>(number);  // only the low 16 bits count
    } else {
      return requestError("expected first part of path as byid or byport");
    }
    command = segments[2];
  } else {
    // Reached with no segments at all as well as with four or more.
    return requestError("invalid path");
  }
  builder.addToken(command);

  const UriTextRangeA& query = parsed.uri.query;
  // A missing query and a bare "?" both end here, leaving just the command word.
  if (query.first == nullptr || query.first == query.afterLast) return std::nullopt;
  QueryList list;
  int count = 0;
  // Allocates the list, percent-decoded and with "+" read as a space; `list` frees it on every
  // return below.
  if (uriDissectQueryMallocA(&list.items, &count, query.first, query.afterLast) != URI_SUCCESS) {
    return requestError("invalid request");
  }
  for (const UriQueryListA* item = list.items; item != nullptr; item = item->next) {
    // An item without "=" has a null value: "a&b=1" gives a an empty value and b the value 1.
    const std::string name = item->key != nullptr ? item->key : "";
    const std::string value = item->value != nullptr ? item->value : "";
    if (name.empty() && value.empty()) continue;
    // Matched by prefix, so any name beginning with "api-key" is taken as the key and never
    // becomes a command parameter.
    if (name.starts_with("api-key")) {
      if (!apiKey.empty()) return requestError("api key has been specified more then once");
      apiKey = value;
      continue;
    }
    builder.addKeyValue(name, value, true);
  }
  return std::nullopt;
}

Http_Query_Json_Result jsonBodyToParameters(std::string_view body, CommandBuilder& builder) {
  DepthCheck depth;
  // This first pass builds no tree, so nesting past the limit is refused before json::parse
  // allocates one.
  if (!json::sax_parse(body.begin(), body.end(), &depth)) {
    return depth.tooDeep ? Http_Query_Json_Result::too_deep : Http_Query_Json_Result::invalid;
  }
  // The last argument turns exceptions off; a failure shows as a discarded value instead.
  const json document = json::parse(body.begin(), body.end(), nullptr, false);
  if (document.is_discarded()) return Http_Query_Json_Result::invalid;
  // A top-level scalar such as 5 matches neither branch and gives ok without adding parameters.
  if (document.is_object()) {
    jsonObjectToParameters(document, builder);
  } else if (document.is_array()) {
    for (const json& element : document) {
      if (element.is_object()) jsonObjectToParameters(element, builder);
      // Called for each element, so one that is not an object still advances the record.
      builder.nextRecord();
    }
  }
  return Http_Query_Json_Result::ok;
}

// Leaves the body unread, so for a POST the command line holds only the command word and query
// items.
Http_Query_Parse_Result parseHttpQueryHead(const HttpQueryHttpRequest& request) {
  CommandBuilder builder;
  Http_Query_Parse_Result result = parseHead(request, builder);
  if (auto* parsed = std::get_if<Http_Query_Request>(&result)) parsed->commandLine = builder.str();
  return result;
}

Http_Query_Parse_Result parseHttpQueryRequest(const HttpQueryHttpRequest& request) {
  CommandBuilder builder;
  Http_Query_Parse_Result result = parseHead(request, builder);
  auto* parsed = std::get_if<Http_Query_Request>(&result);
  if (parsed == nullptr) return result;
  try {
    // The body of a GET is ignored. An empty POST body is skipped because empty text would be
    // refused as invalid JSON.
    if (request.method() == http::verb::post && !request.body().empty()) {
      switch (jsonBodyToParameters(request.body(), builder)) {
        case Http_Query_Json_Result::ok:
          break;
        case Http_Query_Json_Result::invalid:
          return requestError("invalid json");
        case Http_Query_Json_Result::too_deep:
          return requestError("json nested too deep");
      }
    }
    // `parsed` points into `result`, so the text set here is returned with it.
    parsed->commandLine = builder.str();
  } catch (const json::exception&) {
    return requestError("failed to parse json");
  } catch (const std::exception& e) {
    return requestError(e.what());
  }
  return result;
}
