/*
 * Reads a host name and an address family out of raw request bytes and turns the table lookup into
 * the reply text.
 */
#include "kldns/lookup_request.h"

namespace kldns {

LookupRequest parseLookupRequest(std::string_view bytes) {
  const LookupFamily family = bytes.ends_with("\n\r\r\r\n") ? LookupFamily::ipv4And6 : LookupFamily::ipv4;
  const std::size_t last = bytes.find_last_not_of("\r\n");
  // The key points into bytes, which must outlive the request; bare CR and LF give an empty key.
  return {bytes.substr(0, last == std::string_view::npos ? 0 : last + 1), family};
}

std::string lookupAnswer(const LookupTables& tables, const LookupRequest& request) {
  std::string answer;
  if (tables.lookupName(request.key, request.family, answer) == 0) return std::string(kNotFound);
  if (answer == kNoResponse) return {};
  if (answer.size() > kMaxAnswerBytes) answer.resize(kMaxAnswerBytes);
  return answer;
}

}  // namespace kldns
