// The start parameters' ini file reader: one name=value line per setting,
// blanks around the parts, comments, CR LF line ends, deprecated names. The
// file is the input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <list>
#include <string>

#include "common/multipurposesingleton.h"
#include "common/variables/variables.h"
#include "log/log.h"

namespace {
// Never destroyed: the exit handler that removes the file still needs it.
const std::string& iniPath() {
  static const auto* path = new std::string(
      (std::filesystem::temp_directory_path() / ("kl3_fuzz_ini_" + std::to_string(getpid()) + ".ini")).string());
  return *path;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logMaxLevel = LOG_CRITICAL;  // log lines are built only to be dropped: skip them
  std::cerr.rdbuf(nullptr);    // deprecated names are announced there
  iniPath();                   // made before the exit handler that needs it
  std::atexit([] { std::remove(iniPath().c_str()); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream file(iniPath(), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::list<std::string> messages;
  std::string failure;
  // A line with a value its parameter refuses ends the reading with a reason;
  // a file that was there is always read.
  if (!Variables::loadFromFile(iniPath(), &deprecatedNames(), &messages, &failure) &&
      failure.find("Error parsing parameter '") != 0)
    std::abort();
  return 0;
}
