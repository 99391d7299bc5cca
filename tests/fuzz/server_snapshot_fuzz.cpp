// The server snapshot reader: a serversnapshotdeploy line (versions 1 to 3,
// base64 payload, optional password encryption, Zstandard frame) decoded
// into the snapshot text, and snapshot text read into the rows a deploy
// stores. The input is the command line; it is also read as snapshot text
// directly, so the record checks see inputs no frame wraps.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/text/parameter_parser.h"
#include "log/log.h"
#include "server/records/snapshot_reader.h"

namespace {
// Small enough that a frame claiming more is refused before anything is
// allocated.
constexpr size_t kMaxContent = 1 << 20;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logMaxLevel = LOG_CRITICAL;  // warnings of skipped records are built only to be dropped
  registerTomcryptForTests();  // the version-1 check hash
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  {
    SnapshotContent content;
    readSnapshotText(input, content);
  }
  ParameterParser command;
  if (!input.empty()) command.parse(input.data(), input.size());
  std::string text;
  if (decodeSnapshotCommand(command, input, kMaxContent, text) == 0) {
    SnapshotContent content;
    readSnapshotText(text, content);
  }
  return 0;
}
