#pragma once
// One request of the lookup protocol: the bytes of a single read, a host
// name followed by any CR and LF bytes, and the answer it gets.

#include <cstddef>
#include <string>
#include <string_view>

#include "kldns/lookup_tables.h"

namespace kldns {

// The most a request may hold: the service reads once, this much at most.
inline constexpr std::size_t kMaxRequestBytes = 1024;
// The most an answer sends; a normalised value can be longer than the raw
// value the settings file allows, and is cut here.
inline constexpr std::size_t kMaxAnswerBytes = 1025;
// The answer for a name nothing matches.
inline constexpr std::string_view kNotFound = "404";

struct LookupRequest {
  std::string_view key;  // the request without its trailing CR and LF bytes
  LookupFamily family;
};

// Ending with LF CR CR CR LF asks for the IPv4+6 answer, anything else for
// IPv4. The key is used as sent: no case folding, no other trimming.
LookupRequest parseLookupRequest(std::string_view bytes);

// The bytes to send for `request`: the configured list, "404" when nothing
// matches, or nothing at all (empty) for a name marked for no answer.
std::string lookupAnswer(const LookupTables& tables, const LookupRequest& request);

}  // namespace kldns
