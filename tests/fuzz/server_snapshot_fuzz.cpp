// The server snapshot reader: a serversnapshotdeploy line (versions 1 to 3,
// base64 payload, optional password encryption, Zstandard frame) decoded
// into the snapshot text, the text checked record by record, and a checked
// text read again as the rows and permission sections a deploy stores. The input is the command
// line; it is also read as snapshot text directly, so the record checks see
// inputs no frame wraps.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/crypt/tomcrypt_test_registry.h"
#include "common/text/parameter_parser.h"
#include "common/variables/variables.h"
#include "log/log.h"
#include "server/permissions/snapshot_permission_reader.h"
#include "server/virtualserver/snapshots/snapshot_reader.h"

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

// Checks the text and, when it passes, reads its channels and clients the
// way the deploy stores them: a checked text must read to the counts the
// check gave.
void checkAndRead(std::string_view text) {
  for (const bool valueRules : {true, false}) {
    SnapshotSummary summary;
    SnapshotRefusal refusal;
    SnapshotCheckOptions options;
    options.valueRules = valueRules;
    options.withUniqueIds = true;
    if (checkSnapshotText(text, summary, &refusal, options) != 0) continue;
    SnapshotChannelReader channels(text);
    SnapshotChannel channel;
    uint64_t channelCount = 0;
    bool done = false;
    while (!done) {
      if (channels.next(channel, done) != 0) std::abort();
      channelCount += done ? 0 : 1;
    }
    SnapshotClientReader clients(text, channels.position(), nullptr);
    DeployClientRow client;
    std::unique_ptr<Variables> properties;
    uint64_t clientCount = 0;
    for (done = false; !done;) {
      if (clients.next(client, properties, done) != 0) std::abort();
      clientCount += done ? 0 : 1;
    }
    if (channelCount != summary.channels || clientCount != summary.clients) std::abort();
    // The permission sections read again from where the check found them,
    // by the reader the permission managers store them with.
    ParameterRecordReader records(text);
    records.seek(summary.permissionOffset);
    SnapshotPermissionReader sections(records);
    if (sections.skipMarker() != 0) std::abort();
    for (int section = 0; section < 2; ++section) {
      SnapshotGroup group;
      SnapshotMember member;
      for (done = false; !done;)
        if (sections.nextGroup(group, done) != 0) std::abort();
      for (done = false; !done;)
        if (sections.nextMember(member, done) != 0) std::abort();
    }
    for (int section = 0; section < 3; ++section) {
      SnapshotFlatEntry entry;
      for (done = false; !done;)
        if (sections.nextFlat(entry, done) != 0) std::abort();
    }
    if (sections.skipMarker() != 0) std::abort();
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkAndRead(input);
  ParameterParser command;
  if (!input.empty()) command.parse(input.data(), input.size());
  std::string text;
  if (decodeSnapshotCommand(command, input, kMaxContent, text) == 0) checkAndRead(text);
  return 0;
}
