/*
 * Turns a topic name into the text of its help file: the name is checked, the file is read whole
 * in binary mode, and its lines are rebuilt with "\n\r" endings.
 */
#include "server/commands/help_file.h"

#include <fstream>
#include <iterator>

#include "common/ids/error_codes.h"

// The explicit length 3 keeps the NUL in the searched set; built from the plain literal, the view
// would end before it.
bool isValidHelpTopic(std::string_view topic) {
  return !topic.empty() && topic.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

ResultCode readHelpText(const std::string& directory, std::string_view topic, std::string& text) {
  if (!isValidHelpTopic(topic)) return ERROR_invalid_parameter;
  std::ifstream file(directory + std::string(topic) + ".txt", std::ios::binary);
  if (!file) return ERROR_invalid_parameter;
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return ERROR_invalid_parameter;
  // Cleared only after a good read, so a failure leaves the caller's text as it was. "a\nb"
  // becomes "a\n\rb\n\r".
  text.clear();
  size_t start = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      text.append(content, start, std::string::npos).append("\n\r");
      break;
    }
    text.append(content, start, end - start).append("\n\r");
    start = end + 1;
  }
  // The read that meets the end of a file ending in a line feed gives one
  // more, empty line.
  if (!content.empty() && content.back() == '\n') text.append("\n\r");
  return ERROR_ok;
}
