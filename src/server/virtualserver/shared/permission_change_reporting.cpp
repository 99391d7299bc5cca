// How the permission-changing operations of every component report: the
// refusal that names the permission a client lacked, and the log line of a
// change.

#include <atomic>
#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr const char* kLogChannel = "VirtualServer";

}  // namespace

void VirtualServer::logPermissionChange(const std::string& text) {
  if (getVariableAsBool(server_prop::virtualserver_log_permissions))
    logMessage(text, LOG_INFO, kLogChannel, getServerID());
}
