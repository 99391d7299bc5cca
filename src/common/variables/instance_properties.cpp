/*
 * Builds the table of instance-wide settings on the first accessor call and returns the same
 * object from then on. Rows are uint64 except the server entropy, which is text.
 */
#include "common/variables/instance_properties.h"

#include <cstdint>

namespace {
VariablesPrototype build() {
  VariablesPrototype table;
  // 17 rows, indices 0 to 16, matching the instance_prop enum. The two bandwidth limits default to
  // UINT64_MAX, the largest value the type holds. The port default 30033 equals that of the start
  // parameter filetransfer_port, which is stored as an int.
  table.reserve(17)
      .addUInt64("serverinstance_database_version", 0, 0x1, 0)
      .addUInt64("serverinstance_filetransfer_port", 1, 0x1, 30033ull)
      .addString("serverinstance_server_entropy", 2, 0x1, "")
      .addUInt64("serverinstance_monthly_timestamp", 3, 0x1, 0)
      .addUInt64("serverinstance_max_download_total_bandwidth", 4, 0x1, UINT64_MAX)
      .addUInt64("serverinstance_max_upload_total_bandwidth", 5, 0x1, UINT64_MAX)
      .addUInt64("serverinstance_guest_serverquery_group", 6, 0x1, 1ull)
      .addUInt64("serverinstance_serverquery_flood_commands", 7, 0x1, 10ull)
      .addUInt64("serverinstance_serverquery_flood_time", 8, 0x1, 3ull)
      .addUInt64("serverinstance_serverquery_ban_time", 9, 0x1, 600ull)
      .addUInt64("serverinstance_template_serveradmin_group", 10, 0x1, 3ull)
      .addUInt64("serverinstance_template_serverdefault_group", 11, 0x1, 5ull)
      .addUInt64("serverinstance_template_channeladmin_group", 12, 0x1, 1ull)
      .addUInt64("serverinstance_template_channeldefault_group", 13, 0x1, 4ull)
      .addUInt64("serverinstance_permissions_version", 14, 0x1, 0)
      .addUInt64("serverinstance_pending_connections_per_ip", 15, 0x1, 0)
      .addUInt64("serverinstance_serverquery_max_connections_per_ip", 16, 0x1, 5ull);
  return VariablesPrototype::moveConstruct(table);
}
}  // namespace

const VariablesPrototype& instancePropertyPrototype() {
  // An exception from build() leaves this unset, so the next call builds again.
  static const VariablesPrototype prototype = build();
  return prototype;
}
