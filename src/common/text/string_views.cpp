/*
 * Cuts text into views at a delimiter byte and joins views into a new string; joining with the
 * same delimiter restores the split text.
 */
#include "common/text/string_views.h"

namespace strings {

std::vector<std::string_view> split_view(std::string_view text, char delimiter) {
  std::vector<std::string_view> pieces;
  if (text.data() == nullptr || text.empty()) return pieces;
  size_t start = 0;
  for (;;) {
    const size_t found = text.find(delimiter, start);
    if (found == std::string_view::npos) {
      // After a closing delimiter start equals the text's size, which substr allows: "a," ends
      // with an empty piece.
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, found - start));
    start = found + 1;
  }
}

std::string join_views(const std::vector<std::string_view>& pieces, std::string_view separator) {
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) joined.append(separator);
    joined.append(pieces[i]);
  }
  return joined;
}

}  // namespace strings
