#pragma once
// The instance properties: settings of the whole server instance, stored in
// the database under the machine id. Every item is persisted (0x1).
// Built on first use and read-only afterwards; safe to read from any thread.

#include <cstdint>

#include "common/variables/variables_prototype.h"

namespace instance_prop {
enum : uint64_t {
  serverinstance_database_version = 0,
  serverinstance_filetransfer_port = 1,
  serverinstance_server_entropy = 2,
  serverinstance_monthly_timestamp = 3,
  serverinstance_max_download_total_bandwidth = 4,
  serverinstance_max_upload_total_bandwidth = 5,
  serverinstance_guest_serverquery_group = 6,
  serverinstance_serverquery_flood_commands = 7,
  serverinstance_serverquery_flood_time = 8,
  serverinstance_serverquery_ban_time = 9,
  serverinstance_template_serveradmin_group = 10,
  serverinstance_template_serverdefault_group = 11,
  serverinstance_template_channeladmin_group = 12,
  serverinstance_template_channeldefault_group = 13,
  serverinstance_permissions_version = 14,
  serverinstance_pending_connections_per_ip = 15,
  serverinstance_serverquery_max_connections_per_ip = 16,
};
}  // namespace instance_prop

const VariablesPrototype& instancePropertyPrototype();
