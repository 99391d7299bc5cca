// kldnsserver's readers of outside input: every line of the input as a line
// of its settings file, and the whole input as one lookup request answered
// from tables loaded from those lines.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "kldns/lookup_request.h"
#include "kldns/lookup_tables.h"
#include "kldns/settings_line.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::ostringstream warnings;
  size_t lineNumber = 1;
  for (size_t at = 0; at <= input.size(); ++lineNumber) {
    const size_t end = std::min(input.find('\n', at), input.size());
    kldns::parseSettingsLine(input.substr(at, end - at), lineNumber, warnings);
    at = end + 1;
  }

  // The tables read a file, as the service does; one per process.
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("kldns_fuzz_" + std::to_string(getpid()) + ".ini");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << input;
  }
  kldns::LookupTables tables;
  tables.loadSettings(file, warnings);
  kldns::lookupAnswer(tables, kldns::parseLookupRequest(input));
  return 0;
}
