#include <algorithm>
#include <array>

#include "common/text/command_builder.h"
#include "common/text/parameter_parser.h"
#include "query/query_client.h"

namespace {

// A logged command line is cut to this many characters before it is masked:
// enough to say what was asked, and a long line cannot flood the log.
constexpr std::size_t kLoggedLineLength = 200;

bool isSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {"password", "pw", "cpw", "tcpw", "token"};
  if (std::find(kNames.begin(), kNames.end(), name) != kNames.end()) return true;
  constexpr std::string_view kSuffix = "_password";
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

bool recordHasSecret(const ParameterParser& record, bool passwordOnly) {
  for (uint32_t i = 0; i < record.getParamCount(); ++i) {
    if (record.getRawValueAt(i).empty()) continue;
    const std::string_view name = record.getNameAt(i);
    if (passwordOnly ? name == "password" : isSecretName(name)) return true;
  }
  return false;
}

void appendMasked(CommandBuilder& out, ParameterParser& record, bool passwordOnly) {
  for (uint32_t i = 0; i < record.getParamCount(); ++i) {
    const std::string_view name = record.getNameAt(i);
    if (record.getRawValueAt(i).empty()) {
      out.addToken(name);
    } else if (passwordOnly ? name == "password" : isSecretName(name)) {
      out.addKeyValue(name, "***", true);
    } else {
      out.addKeyValue(name, record.getValueAt(i), true);
    }
  }
}

}  // namespace

std::string maskQueryPasswords(std::string_view line) {
  const std::string cut(line.substr(0, kLoggedLineLength));
  ParameterParser parser;
  parser.parseString(cut);
  ParameterRecordList records;
  records.assign(parser);
  ParameterParser* first = records.next();
  if (first == nullptr || first->getParamCount() == 0) return cut;

  const std::string_view command = first->getNameAt(0);
  if (command == "serversnapshotcreate" || command == "serversnapshotdeploy") {
    // The snapshot data that follows is left out of the log.
    if (!recordHasSecret(*first, true)) return cut;
    CommandBuilder out;
    appendMasked(out, *first, true);
    return out.str();
  }

  bool secret = recordHasSecret(*first, false);
  for (ParameterParser* r = records.next(); r != nullptr; r = records.next()) secret |= recordHasSecret(*r, false);
  if (!secret) return cut;
  // Every record is rebuilt, so a secret in a later record is masked too.
  records.assign(parser);
  CommandBuilder out;
  bool firstRecord = true;
  for (ParameterParser* r = records.next(); r != nullptr; r = records.next()) {
    if (!firstRecord) out.nextRecord();
    firstRecord = false;
    appendMasked(out, *r, false);
  }
  return out.str();
}
