/*
 * Cuts a script into statements one call at a time; the caller's position is the state carried
 * between calls.
 */
#include "server/database/script_statements.h"

#include "log/log.h"

std::string nextScriptStatement(std::string_view script, uint64_t& position) {
  if (position == kScriptEnd) return {};
  const size_t start = static_cast<size_t>(position);
  size_t at = start;
  while (true) {
    at = script.find_first_of(";'", at);
    if (at == std::string_view::npos) break;
    if (script[at] == ';') break;
    const size_t close = script.find('\'', at + 1);
    if (close == std::string_view::npos) {
      position = kScriptEnd;
      logMessage("Invalid SQL string detected: " + std::string(script), LOG_CRITICAL, "StringHelp",
                 0);
      return {};
    }
    // Resuming behind the closing quote hides a ';' inside it: "a';'b;" is cut at offset 5, not 2.
    at = close + 1;
  }
  if (at == std::string_view::npos) {
    position = kScriptEnd;
    return std::string(script.substr(start));
  }
  // Ending here spares "A;" the empty last statement that "A;B;" yields.
  if (start == 0 && at + 1 == script.size()) {
    position = kScriptEnd;
    return std::string(script);
  }
  position = at + 1;
  return std::string(script.substr(start, at + 1 - start));
}
