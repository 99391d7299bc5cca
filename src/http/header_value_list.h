#pragma once
// A comma-separated header value such as "timeout=5, max=100", split into
// tokens with quoted parts kept whole; used for the Keep-Alive header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class HeaderValueList {
 public:
  explicit HeaderValueList(std::string_view value);

  // Junk between tokens, an empty token after the first, or an open quote.
  bool broken() const { return m_broken; }
  const std::vector<std::string>& tokens() const { return m_tokens; }

  // The text after "name=" of the first token starting so (name compared
  // without regard to ASCII case); empty when there is none.
  std::string parameter(std::string_view name) const;
  // That text as a decimal number; nothing when it has no digits or does not fit.
  std::optional<int64_t> intParameter(std::string_view name) const;

 private:
  std::vector<std::string> m_tokens;
  bool m_broken = false;
};

}  // namespace http
