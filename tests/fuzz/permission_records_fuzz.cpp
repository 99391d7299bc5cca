// The permission lists of the permission commands: any line a client sends
// is read record by record into entries. Checks that a read that succeeds
// holds one assignable permission per record, whatever the fields carried.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/text/parameter_parser.h"
#include "server/commands/permission_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ParameterParser command;
  command.parse(text.data(), text.size());
  ParameterRecordList records;
  records.assign(command);
  for (const PermissionRecordFields fields :
       {kServerGroupPermissionFields, kClientPermissionFields, kValuePermissionFields, kPermissionIdsOnly}) {
    PermissionRecords read;
    const ResultCode error = readPermissionRecords(
        command, fields,
        [](ParameterParser& first) {
          uint32_t cursor = 0;
          first.getUInt64("sgid", cursor);
          const ResultCode code = first.getError();
          first.clearError();
          return code;
        },
        read);
    if (error != 0) continue;
    if (read.entries.size() != records.size()) std::abort();
    for (const PermissionEntry& entry : read.entries) {
      if (!isAssignablePermissionId(entry.id)) std::abort();
    }
  }
  return 0;
}
