// The command text parser and its escapes: every line a voice client or a
// ServerQuery session sends goes through ParameterParser, and the snapshot a
// deploy reads is such a line too (read record by record through
// ParameterRecordList, or one record at a time through ParameterRecordReader,
// which must give the same records with the same parameters). Checks that
// tokens stay inside the line and that escaping round-trips.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text/command_escape.h"
#include "common/text/parameter_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParameterParser parser;
  parser.parse(text.data(), text.size());
  const std::string_view window = parser.getText();
  for (uint32_t i = 0; i < parser.getParamCount(); ++i) {
    const std::string_view name = parser.getNameAt(i);
    const std::string_view raw = parser.getRawValueAt(i);
    if (name.size() > size || raw.size() > size) std::abort();
    const std::string value = parser.getValueAt(i);
    if (escapeCommandString(value).size() < value.size()) std::abort();
    uint32_t cursor = 0;
    parser.getString(name, cursor);
    parser.getUInt64(name, cursor);
    parser.getInt32(name, cursor);
    parser.getBool(name, cursor);
  }
  if (window.size() > size) std::abort();

  ParameterRecordList records;
  records.assign(parser);
  ParameterRecordReader reader(text);
  while (ParameterParser* record = records.next()) {
    ParameterParser* alone = reader.next();
    if (alone == nullptr || alone->getParamCount() != record->getParamCount() || alone->getText() != record->getText())
      std::abort();
    for (uint32_t i = 0; i < record->getParamCount(); ++i) {
      std::string_view name = record->getNameAt(i);
      if (alone->getNameAt(i) != name || alone->getRawValueAt(i) != record->getRawValueAt(i)) std::abort();
      uint32_t cursor = 0;
      record->getUInt16(name, cursor);
      record->getValueAt(i);
    }
  }
  if (reader.next() != nullptr) std::abort();

  // Whatever is escaped reads back as itself.
  const std::string escaped = escapeCommandString(text);
  if (unescapeCommandString(escaped) != text) std::abort();
  unescapeCommandString(text);
  std::string path = text;
  splitFirstPathElement(path);
  return 0;
}
