// The rights and values an edit of the server's properties is checked
// against before it is applied, and the values of an edit that live outside
// the property rows: port, autostart flag and machine id in the server's row,
// and the file-transfer bandwidth limits.

#include <cstdint>
#include <string>
#include <vector>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/server_statements.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/permissions/group_type.h"
#include "server/virtualserver/settings/client_serveredit.h"
#include "server/virtualserver/settings/server_settings.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

using namespace server_prop;

// What a property's new value must meet once the right to change it is there.
enum class ValueRule { none, reservedSlots, dimmFactor, regularServerGroup, regularChannelGroup };

// One right: any changed property of the row asks for the permission once.
struct EditRight {
  // One changed entry is enough to ask for the right, and several changed together still ask once.
  // The group rules read only the first entry, so a row with such a rule must hold a single
  // property.
  std::vector<uint64_t> properties;
  PermissionId permission;
  // A row that names no rule is checked for its permission alone.
  ValueRule rule = ValueRule::none;
};

// In the order the rights are asked: with ERROR_insufficient_client_permissions the edit reports the first
// permission the invoker lacks.
const std::vector<EditRight>& editRights() {
  // Built once, on the first call, and then shared, so the returned reference stays valid for
  // later callers. A changed property that stands in no row passes the gate without a permission
  // being asked, so a new property that needs a right must get a row here, at the place where its
  // refusal should be reported.
  static const std::vector<EditRight> rights = {
      {{virtualserver_reserved_slots}, PermissionId::b_virtualserver_modify_reserved_slots, ValueRule::reservedSlots},
      {{virtualserver_needed_identity_security_level},
       PermissionId::b_virtualserver_modify_needed_identity_security_level},
      {{virtualserver_min_client_version}, PermissionId::b_virtualserver_modify_min_client_version},
      {{virtualserver_min_android_version}, PermissionId::b_virtualserver_modify_min_client_version},
      {{virtualserver_min_ios_version}, PermissionId::b_virtualserver_modify_min_client_version},
      {{virtualserver_port}, PermissionId::b_virtualserver_modify_port},
      {{virtualserver_icon_id}, PermissionId::b_virtualserver_modify_icon_id},
      {{virtualserver_autostart}, PermissionId::b_virtualserver_modify_autostart},
      {{virtualserver_machine_id}, PermissionId::b_virtualserver_change_machine_id},
      {{virtualserver_download_quota}, PermissionId::b_virtualserver_modify_ft_quotas},
      {{virtualserver_upload_quota}, PermissionId::b_virtualserver_modify_ft_quotas},
      {{virtualserver_name}, PermissionId::b_virtualserver_modify_name},
      {{virtualserver_name_phonetic}, PermissionId::b_virtualserver_modify_name},
      {{virtualserver_welcomemessage}, PermissionId::b_virtualserver_modify_welcomemessage},
      {{virtualserver_maxclients}, PermissionId::b_virtualserver_modify_maxclients},
      {{virtualserver_password}, PermissionId::b_virtualserver_modify_password},
      {{virtualserver_hostmessage}, PermissionId::b_virtualserver_modify_hostmessage},
      {{virtualserver_hostmessage_mode}, PermissionId::b_virtualserver_modify_hostmessage},
      {{virtualserver_hostbanner_url}, PermissionId::b_virtualserver_modify_hostbanner},
      {{virtualserver_hostbanner_mode}, PermissionId::b_virtualserver_modify_hostbanner},
      {{virtualserver_channel_temp_delete_delay_default},
       PermissionId::b_virtualserver_modify_channel_temp_delete_delay_default},
      {{virtualserver_hostbanner_gfx_url}, PermissionId::b_virtualserver_modify_hostbanner},
      {{virtualserver_hostbanner_gfx_interval}, PermissionId::b_virtualserver_modify_hostbanner},
      {{virtualserver_hostbutton_tooltip}, PermissionId::b_virtualserver_modify_hostbutton},
      {{virtualserver_hostbutton_url}, PermissionId::b_virtualserver_modify_hostbutton},
      {{virtualserver_hostbutton_gfx_url}, PermissionId::b_virtualserver_modify_hostbutton},
      {{virtualserver_priority_speaker_dimm_modificator},
       PermissionId::b_virtualserver_modify_priority_speaker_dimm_modificator,
       ValueRule::dimmFactor},
      {{virtualserver_complain_autoban_count, virtualserver_complain_autoban_time, virtualserver_complain_remove_time},
       PermissionId::b_virtualserver_modify_complain},
      {{virtualserver_antiflood_points_tick_reduce, virtualserver_antiflood_points_needed_command_block,
        virtualserver_antiflood_points_needed_plugin_block, virtualserver_antiflood_points_needed_ip_block},
       PermissionId::b_virtualserver_modify_antiflood},
      {{virtualserver_log_client, virtualserver_log_query, virtualserver_log_server, virtualserver_log_channel,
        virtualserver_log_permissions, virtualserver_log_filetransfer},
       PermissionId::b_virtualserver_modify_log_settings},
      {{virtualserver_min_clients_in_channel_before_forced_silence},
       PermissionId::b_virtualserver_modify_channel_forced_silence},
      {{virtualserver_default_server_group},
       PermissionId::b_virtualserver_modify_default_servergroup,
       ValueRule::regularServerGroup},
      {{virtualserver_default_channel_group},
       PermissionId::b_virtualserver_modify_default_channelgroup,
       ValueRule::regularChannelGroup},
      {{virtualserver_default_channel_admin_group},
       PermissionId::b_virtualserver_modify_default_channeladmingroup,
       ValueRule::regularChannelGroup},
      {{virtualserver_max_download_total_bandwidth}, PermissionId::b_virtualserver_modify_ft_settings},
      {{virtualserver_max_upload_total_bandwidth}, PermissionId::b_virtualserver_modify_ft_settings},
      {{virtualserver_file_storage_class}, PermissionId::b_virtualserver_modify_ft_settings},
      {{virtualserver_weblist_enabled}, PermissionId::b_virtualserver_modify_weblist},
      {{virtualserver_codec_encryption_mode}, PermissionId::b_virtualserver_modify_codec_encryption_mode},
      {{virtualserver_nickname}, PermissionId::b_virtualserver_modify_nickname},
  };
  return rights;
}

// Looks only at the change marks in the set and does not compare values with those of the server.
bool changesAny(const Variables& set, const std::vector<uint64_t>& properties) {
  for (uint64_t index : properties)
    if (set.isVariableChanged(index)) return true;
  return false;
}

// 0 when a database update stored the value or found it stored already.
ResultCode storedOrUnchanged(ResultCode result) {
  // Writing port 9000 over a stored 9000 may modify no row; that counts as success here, so the
  // rest of the edit goes on. Other codes pass through as they are.
  return result == ERROR_database_no_modifications ? ERROR_ok : result;
}

}  // namespace

// Walks the table in order and returns at the first failure. Within a row the permission comes
// before the value rule, so an invoker without the right is told of the missing permission and not
// of a bad value. The method itself changes nothing, which lets the caller refuse an edit before
// any part of it is stored.
ResultCode ServerSettings::checkServerEditRights(uint16_t invokerId, const Variables& set) {
  // The place found below holds pointers that are valid only under this lock.
  VirtualServer::ServerLock lock(m_Server);
  ClientPlace invoker;
  // Resolved once; the invoker's database id and channel then serve the lookup of each row.
  if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
  for (const EditRight& right : editRights()) {
    // An unchanged row is skipped whole: neither its permission nor its value rule applies.
    if (!changesAny(set, right.properties)) continue;
    // The right is asked for the channel the invoker is in, or at server level when that channel
    // is 0. A value of 0 means the permission is missing.
    if (m_Server.gatePermission(invoker, invoker.channelId, right.permission) == 0) return refusal(right.permission);
    switch (right.rule) {
      case ValueRule::none:
        break;
      case ValueRule::reservedSlots: {
        // The limit is the one that will hold after the edit: the new maximum if the edit changes
        // it, otherwise the server's current one. With 32 clients stored, an edit to 64 clients
        // and 40 reserved slots passes, while 40 reserved slots alone are refused.
        const Variables& limit = set.isVariableChanged(virtualserver_maxclients) ? set : m_Server;
        // Equal values pass: 32 reserved slots of 32 clients are allowed.
        if (set.getVariableAsUInt(virtualserver_reserved_slots) > limit.getVariableAsUInt(virtualserver_maxclients))
          return ERROR_invalid_parameter;
        break;
      }
      case ValueRule::dimmFactor:
        // The code of the shared check goes back unchanged, so its error is what the edit reports.
        if (const ResultCode error = checkPriorityDimmFactor(set); error != ERROR_ok) return error;
        break;
      case ValueRule::regularServerGroup:
        // The new value is a group id, and front() is the row's only property. A group of another
        // type than Regular cannot become the default.
        if (m_Server.permissionManager().getServerGroupType(set.getVariableAsUInt64(right.properties.front())) !=
            GroupType::Regular)
          return ERROR_invalid_group_id;
        break;
      case ValueRule::regularChannelGroup:
        // Serves two rows, the default channel group and the default channel admin group; front()
        // picks the property of the row at hand.
        if (m_Server.permissionManager().getChannelGroupType(set.getVariableAsUInt64(right.properties.front())) !=
            GroupType::Regular)
          return ERROR_invalid_group_id;
        break;
    }
  }
  return ERROR_ok;
}

// Runs up to three separate updates and stops at the first real error. Nothing is undone here: if
// the port is written and the autostart update fails, taking the port back is left to the
// transaction around the call.
ResultCode ServerSettings::storeServerRowValues(const Variables& set) {
  VirtualServer::ServerLock lock(m_Server);
  ResultCode error = ERROR_ok;
  // The short circuit matters: the statement runs, and error is assigned, only when the property
  // changed. An unchanged value costs no database access.
  if (set.isVariableChanged(virtualserver_port) &&
      (error = storedOrUnchanged(
           dbUpdateServerPort(m_Server.getServerID(), set.getVariableAsInt(virtualserver_port)))) != ERROR_ok)
    return error;
  if (set.isVariableChanged(virtualserver_autostart) &&
      (error = storedOrUnchanged(dbUpdateServerAutostart(
           m_Server.getServerID(), set.getVariableAsBool(virtualserver_autostart) ? 1 : 0))) != ERROR_ok)
    return error;
  if (set.isVariableChanged(virtualserver_machine_id) &&
      (error = storedOrUnchanged(dbUpdateServerMachineId(
           m_Server.getServerID(), set.getVariableAsString(virtualserver_machine_id)))) != ERROR_ok)
    return error;
  return ERROR_ok;
}

// Only works out the limits; setting them is left to applyBandwidthLimits, so an edit that fails
// later has not touched the service.
ResultCode ServerSettings::bandwidthLimitsOf(const Variables& set, std::optional<bandwidth::Pair>& changed) {
  VirtualServer::ServerLock lock(m_Server);
  // Cleared first, so that on each early return the caller finds no limits to apply.
  changed.reset();
  filetransfer::FileManager* service = fileManagerOf(m_Server);
  // Without a file-transfer service there is nothing to limit, and the edit may still go on.
  if (service == nullptr) return ERROR_ok;
  ResultCode error = ERROR_ok;
  bandwidth::Pair limits{};
  {
    // The entry belongs to the service and may be read only under its mutex, so the limits are
    // copied out and the pointer is dropped with the block. The order is server lock first,
    // service mutex second; taking them the other way round elsewhere could deadlock.
    LockGuard<Mutex> serviceLock(service->mutex());
    const filetransfer::ServerEntry* entry = service->findVirtualServer(m_Server.getServerID(), error);
    if (entry == nullptr) return error;
    limits = entry->node.limit();
  }
  // Kept to tell a real change from an edit that sends the present values again.
  const bandwidth::Pair current = limits;
  // Index 0 is the download limit and index 1 the upload limit; a side the edit leaves alone keeps
  // its present value. From {100, 200}, an upload limit of 300 gives {100, 300}.
  if (set.isVariableChanged(virtualserver_max_download_total_bandwidth))
    limits[0] = set.getVariableAsUInt64(virtualserver_max_download_total_bandwidth);
  if (set.isVariableChanged(virtualserver_max_upload_total_bandwidth))
    limits[1] = set.getVariableAsUInt64(virtualserver_max_upload_total_bandwidth);
  // From {100, 200}, an edit that sets the upload limit to 200 leaves the pair equal, and the
  // service is not called for it.
  if (limits != current) changed = limits;
  return ERROR_ok;
}

// Takes no ServerLock itself and relies on the caller's. The edit is already stored at this point
// and can no longer be refused, so a failure is logged as a warning and not returned.
void ServerSettings::applyBandwidthLimits(const bandwidth::Pair& limits) {
  filetransfer::FileManager* service = fileManagerOf(m_Server);
  if (service == nullptr) return;
  // The service knew the server when the edit was checked; should it have
  // let go of it since (the server stopping), there is nothing to limit.
  if (const ResultCode code = service->setServerBandwidthLimits(m_Server.getServerID(), limits); code.failed())
    logMessage(std::string("file transfer bandwidth limits not applied: ") + code.message(), LOG_WARNING,
               "VirtualServer", m_Server.getServerID());
}
