// serverinfo, serveredit, instanceedit, hostinfo and
// serverrequestconnectioninfo: the settings and figures of a server, of the
// template new servers start from, and of the instance.

#include <cmath>
#include <ctime>
#include <set>

#include "common/connection/connection.h"
#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "common/multipurposesingleton.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/packet_types.h"
#include "common/text/command_builder.h"
#include "common/text/number_conversions.h"
#include "common/text/parameter_parser.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"
#include "common/variables/virtual_server_properties.h"
#include "server/commands/command_support.h"
#include "server/commands/register_query_commands.h"
#include "server/commands/server_creation.h"
#include "server/database/property_rows.h"
#include "server/host/server_status.h"
#include "server/manager/virtualservermanager.h"
#include "server/net/packet_handler_base.h"
#include "server/parser/serverparser.h"
#include "server/permissions/group_type.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/settings/client_serveredit.h"
#include "server/virtualserver/settings/server_settings.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "thread/mutex.h"

namespace {

// The bit an item must carry to appear in the template's listing.
constexpr uint32_t kFlagPersisted = 0x1;
// Items with this bit are left out of every listing made by addProperties, whatever the caller's
// filter says.
constexpr uint32_t kFlagHiddenFromInfo = 0x200;

// The properties of `set` whose flags pass `shown`, by name; the icon id as
// the 32-bit value clients know.
template <typename Shown>
void addProperties(CommandBuilder& reply, const Variables& set, Shown shown) {
  // Names and flags come from the set's own prototype, so one index addresses the same item in the
  // table and in the values.
  const VariablesPrototype& table = set.prototype();
  for (uint64_t index = 0; index < set.itemCount(); ++index) {
    const uint32_t flags = table.defaults()[index].flags;
    // Items without flags, hidden items and unnamed items are skipped whatever the filter says.
    // For example, flags 0x201 carry the persisted bit but also 0x200, so the item is skipped even
    // for the template; flags 0x1 pass.
    if (flags == 0 || (flags & kFlagHiddenFromInfo) != 0 || !shown(flags) || table.getName(index).empty()) continue;
    // A stored id may have its upper half set by sign extension: 0xFFFFFFFF80000000 is sent as
    // 2147483648, the low 32 bits.
    if (index == server_prop::virtualserver_icon_id) {
      reply.addUInt64(table.getName(index), set.getVariableAsUInt64(index) & 0xFFFFFFFFull);
    } else {
      reply.addKeyValue(table.getName(index), set.getVariableAsString(index), true);
    }
  }
}

// The bandwidth sent and received over the last second and minute.
void addBandwidthTotals(CommandBuilder& reply, const Connection& stats) {
  // Each result is a pair with received in first and sent in second. The replies below list sent
  // before received, so the members are read in reverse order; swapping them would exchange the
  // two directions.
  const auto second = stats.getBandwidthLastSecond();
  const auto minute = stats.getBandwidthLastMinute();
  reply.addUInt64("connection_bandwidth_sent_last_second_total", second.second);
  reply.addUInt64("connection_bandwidth_sent_last_minute_total", minute.second);
  reply.addUInt64("connection_bandwidth_received_last_second_total", second.first);
  reply.addUInt64("connection_bandwidth_received_last_minute_total", minute.first);
}

// The traffic of a server's voice port, when it has a packet handler.
void addServerTraffic(CommandBuilder& reply, VirtualServer& server) {
  // The cast gives null both when the server has no handler and when its handler is of another
  // type, so one test covers both cases.
  auto* handler = dynamic_cast<PacketHandler_Base*>(server.getPacketHandler());
  if (handler == nullptr) {
    // The totals are still sent, as 0, so a client reading those keys finds them whether or not
    // the server has a handler.
    for (const char* name :
         {"connection_packets_sent_total", "connection_bytes_sent_total", "connection_packets_received_total",
          "connection_bytes_received_total", "connection_bandwidth_sent_last_second_total",
          "connection_bandwidth_sent_last_minute_total", "connection_bandwidth_received_last_second_total",
          "connection_bandwidth_received_last_minute_total"})
      reply.addUInt64(name, 0);
    return;
  }
  Connection& stats = handler->statsConnection();
  // The text becomes the key's ending and the constant selects the counter: "speech" with
  // KIND_SPEECH yields connection_packets_sent_speech and its three companions. A further kind
  // needs just one more entry here.
  const std::pair<const char*, int> kinds[] = {
      {"speech", KIND_SPEECH}, {"keepalive", KIND_KEEPALIVE}, {"control", KIND_CONTROL}, {"total", KIND_TOTAL}};
  for (const auto& [name, kind] : kinds) {
    const std::string suffix(name);
    reply.addUInt64("connection_packets_sent_" + suffix, stats.getPacketsSent(kind));
    reply.addUInt64("connection_bytes_sent_" + suffix, stats.getBytesSent(kind));
    reply.addUInt64("connection_packets_received_" + suffix, stats.getPacketsReceived(kind));
    reply.addUInt64("connection_bytes_received_" + suffix, stats.getBytesReceived(kind));
  }
  addBandwidthTotals(reply, stats);
}

// Answers for the selected server, or for the template when none is selected (serverId 0). The two
// cases need different rights and take different locks.
ResultCode cmdServerInfo(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  CommandBuilder reply;
  if (serverId == 0) {
    if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_virtualserver_change_template))
      return refusal(PermissionId::b_virtualserver_change_template);
    {
      // editTemplate changes the template under this same lock, so the listing cannot show a
      // half-applied edit. The block ends the lock before the reply is sent.
      LockGuard<Mutex> admin(parser.serverAdminLock);
      addProperties(reply, parser.manager().defaultServerProperties(),
                    [](uint32_t flags) { return (flags & kFlagPersisted) != 0; });
    }
    reply.addKeyValue("virtualserver_status", "template", true);
    sendCommandReply(reply, invoker, receive, serverId);
    return ERROR_ok;
  }
  // The shared pointer keeps the object alive until the reply is built, even if the server is
  // removed from the manager meanwhile.
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  if (!invokerHolds(parser, server.get(), invoker, receive, PermissionId::b_virtualserver_info_view))
    return refusal(PermissionId::b_virtualserver_info_view);
  {
    // One lock covers the refresh and the listing, so the live figures and the settings belong to
    // the same moment. It is released before the status text, the traffic figures and the sending.
    VirtualServerBase::ServerLock lock(*server);
    // Live figures such as the online counts are brought up to date here; without this call the
    // listing would show the values of the last refresh.
    server->updateServerStatusVariables();
    addProperties(reply, *server, [](uint32_t) { return true; });
  }
  reply.addKeyValue("virtualserver_status", getServerStatusText(serverId), true);
  addServerTraffic(reply, *server);
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The template: what every new server starts from. Running servers keep
// their own settings.
ResultCode editTemplate(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                        TransmissionReceiveBase& receive) {
  // The template belongs to no server, so the right is checked with a null server.
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_virtualserver_change_template))
    return refusal(PermissionId::b_virtualserver_change_template);
  // Held to the end of the function, so two edits cannot both start from the same old template and
  // lose one of the changes, and serverinfo waits until the edit is finished.
  LockGuard<Mutex> admin(parser.serverAdminLock);
  Variables changes(virtualServerPropertyPrototype());
  // Besides the items refused for servercreate, the password, port, autostart flag and machine id
  // are refused here, so the template cannot acquire them through this command.
  if (const ResultCode code = readServerProperties(command.getText(), changes, kTemplateOnlyReadOnly); code != ERROR_ok)
    return code;
  // Only the given items are in this set; the rest of the template is not part of the check.
  if (const ResultCode code = checkVirtualServerProperties(changes); code != ERROR_ok) return code;
  // Applied to a copy first: a template that can't be stored stays as it was.
  Variables& current = parser.manager().defaultServerProperties();
  // The edit goes through three stages: the copy takes the changes, the copy is stored, and only
  // then does the live template take them. Every early return up to the store leaves the live
  // template untouched.
  Variables edited(current);
  // The changes are carried over as parameter text, the same form a command uses, so a value that
  // does not convert is reported here, before anything is stored.
  if (const ResultCode code = edited.setFromParameterString(changes.toParameterString(0xFFFFFFFF, true));
      code != ERROR_ok)
    return code;
  if (const ResultCode code = saveVariablesToDatabase(edited, PropertyTable::server, 0, 0); code != ERROR_ok)
    return code;
  // Takes over just the items the command gave, and does so only once the store has succeeded, so
  // memory and database agree.
  current.applyChanges(changes);
  return ERROR_ok;
}

// With no server selected (serverId 0) the command edits the template instead, under a right and a
// lock of its own.
ResultCode cmdServerEdit(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                         TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (serverId == 0) return editTemplate(parser, command, invoker, receive);
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  // A running server checks each property against the invoker's rights,
  // validates, stores and announces the edit in its own edit operation.
  // Voice clients send the server password hashed already. A new voice port
  // must not be one another running server is bound to: the next start of
  // this one would fail on it. Gathered here, before this server's lock.
  std::set<uint16_t> portsInUse;
  // Asking the other servers for their ports is done only when a port is given; otherwise the set
  // stays empty. The edit receives a pointer to this local set, so the set has to outlive the call
  // below.
  if (command.hasParameter("virtualserver_port")) portsInUse = runningVoicePorts(parser, serverId);
  return server->settings().serverEdit(invoker.clientId, command.getText(),
                                       {.passwordPrehashed = receive.isVoiceConnection(), .portsInUse = &portsInUse});
}

// A group named by the instance settings must exist and be of the right kind.
ResultCode checkInstanceGroups(ServerParser& parser, const Variables& changes) {
  // Held over all the checks, so a group cannot change between the test that it exists and the
  // test of its type. It is released on return, before the settings are applied.
  LockGuard<RecursiveMutex> lock(parser.instancePermissionLock);
  PermissionManager& groups = parser.instancePermissions();
  // These groups are handed out on virtual servers, so a ServerQuery group is refused although it
  // is a server group too.
  for (uint64_t index : {instance_prop::serverinstance_template_serveradmin_group,
                         instance_prop::serverinstance_template_serverdefault_group}) {
    if (!changes.isVariableChanged(index)) continue;
    const uint64_t group = changes.getVariableAsUInt64(index);
    // Existence is tested first, so the type is read only for a group that is there.
    if (!groups.hasServerGroup(group) || groups.getServerGroupType(group) == GroupType::Query)
      return ERROR_invalid_group_id;
  }
  // Channel groups need only exist; no type is checked for them.
  for (uint64_t index : {instance_prop::serverinstance_template_channeladmin_group,
                         instance_prop::serverinstance_template_channeldefault_group}) {
    if (changes.isVariableChanged(index) && !groups.hasChannelGroup(changes.getVariableAsUInt64(index)))
      return ERROR_invalid_group_id;
  }
  // The rule is the opposite of the one for the template server groups: the guest group must be of
  // the Query type. The conversion error is checked as well, so a value that is no number is not
  // mistaken for a group id.
  if (changes.isVariableChanged(instance_prop::serverinstance_guest_serverquery_group)) {
    uint32_t error = ERROR_ok;
    const uint64_t group = changes.getVariableAsUInt64(instance_prop::serverinstance_guest_serverquery_group, &error);
    if (error != ERROR_ok || groups.getServerGroupType(group) != GroupType::Query) return ERROR_invalid_group_id;
  }
  return ERROR_ok;
}

// New instance bandwidth limits reach the running file-transfer service once
// they are stored, so the limits in force are always the stored ones; a
// limit not given stays as it is.
void applyInstanceBandwidthLimits(ServerParser& parser, const Variables& changes, const Variables& instance) {
  const uint64_t download = instance_prop::serverinstance_max_download_total_bandwidth;
  const uint64_t upload = instance_prop::serverinstance_max_upload_total_bandwidth;
  // An edit that touches neither limit leaves the file-transfer service alone.
  if (!changes.isVariableChanged(download) && !changes.isVariableChanged(upload)) return;
  filetransfer::FileManager* service = parser.manager().fileManager();
  // Without a running file-transfer service there is nothing to update; the stored values remain
  // in the instance settings.
  if (service == nullptr) return;
  // The service takes both limits at once, so both are read from the merged instance set and not
  // from the changes. If only the download limit is given as 1000000 and the stored upload limit
  // is 500000, the call passes {1000000, 500000}.
  service->setInstanceBandwidthLimits({instance.getVariableAsUInt64(download), instance.getVariableAsUInt64(upload)});
}

// Runs in a fixed order: the right, the parsing, the refused items, the group checks, then the
// change in memory, the store, and last the running service. Every refusal comes before the first
// change.
ResultCode cmdInstanceEdit(ServerParser& parser, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase& receive, uint64_t, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_modify_settings))
    return refusal(PermissionId::b_serverinstance_modify_settings);
  // Built from the instance set's own prototype, so the indexes match when the changes are applied
  // and when they are undone.
  Variables changes(parser.manager().instanceProperties().prototype());
  if (const ResultCode code = changes.setFromParameterString(command.getText()); code != ERROR_ok) return code;
  // These items are kept by the server itself; giving one of them refuses the whole command,
  // including its permitted items.
  for (uint64_t index :
       {instance_prop::serverinstance_database_version, instance_prop::serverinstance_server_entropy,
        instance_prop::serverinstance_monthly_timestamp, instance_prop::serverinstance_permissions_version})
    if (changes.isVariableChanged(index)) return ERROR_invalid_parameter;
  if (const ResultCode code = checkInstanceGroups(parser, changes); code != ERROR_ok) return code;
  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  Variables& instance = singleton.instanceProperties();
  // The copy has to be taken before the changes are applied, since it is the source for undoing
  // them.
  const Variables previous(instance);
  // The save call takes no property set and stores what the singleton holds, so the live set must
  // change before the store. This is the reverse of the template edit, and the reason an undo is
  // needed.
  instance.applyChanges(changes);
  const ResultCode code =
      singleton.saveInstanceProperties(singleton.startParameters().getVariableAsString(start_param::machine_id));
  // Nothing is kept that could not be stored.
  if (code != ERROR_ok) {
    // Each text comes from the same item of the same table, so it converts back.
    for (uint64_t index = 0; index < changes.itemCount(); ++index)
      if (changes.isVariableChanged(index))
        instance.setVariableAsString(index, previous.getVariableAsString(index)).ignore();
    // The store's error is returned after the undo, and the file-transfer service has not seen the
    // new limits.
    return code;
  }
  applyInstanceBandwidthLimits(parser, changes, instance);
  return ERROR_ok;
}

// Adds up figures over the running servers and joins them with the instance's own traffic. Each
// server is read in turn, so the sums are not a snapshot of one single moment.
ResultCode cmdHostInfo(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                       TransmissionReceiveBase& receive, uint64_t serverId, CommandReply&) {
  if (!invokerHolds(parser, nullptr, invoker, receive, PermissionId::b_serverinstance_info_view))
    return refusal(PermissionId::b_serverinstance_info_view);
  std::set<uint64_t> ids;
  parser.manager().getServerIds(ids);
  uint64_t maxClients = 0, clientsOnline = 0, channelsOnline = 0;
  for (uint64_t id : ids) {
    // Servers that are not running add nothing to the sums.
    if (!isRunningStatus(getServerStatus(id))) continue;
    std::shared_ptr<VirtualServer> server = parser.manager().getServer(id);
    // A server can be unloaded between the listing of the ids and this lookup, so a null pointer
    // is skipped.
    if (!server) continue;
    // Released at the end of each pass, so at most one server is locked at a time by this loop.
    VirtualServerBase::ServerLock lock(*server);
    // The counts below are kept as variables that this call refreshes, so it has to come before
    // they are read.
    server->updateServerStatusVariables();
    maxClients += server->getVariableAsUInt64(server_prop::virtualserver_maxclients);
    // Query clients are included in the online count and are taken out here: 12 online, 2 of them
    // query clients, adds 10. Both values are read under one lock, so they fit together.
    clientsOnline += server->getVariableAsUInt64(server_prop::virtualserver_clientsonline) -
                     server->getVariableAsUInt64(server_prop::virtualserver_queryclientsonline);
    channelsOnline += server->getVariableAsUInt64(server_prop::virtualserver_channelsonline);
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  CommandBuilder reply;
  // If the clock was set back below the start time, the difference is negative and would become a
  // huge unsigned number. With a start of 1000 and a current time of 990 the reply says 0.
  reply.addUInt64("instance_uptime", static_cast<uint64_t>(std::max<int64_t>(0, now - parser.manager().startTime())));
  reply.addUInt64("host_timestamp_utc", static_cast<uint64_t>(now));
  reply.addUInt64("virtualservers_running_total", ids.size());
  reply.addUInt64("virtualservers_total_maxclients", maxClients);
  reply.addUInt64("virtualservers_total_clients_online", clientsOnline);
  reply.addUInt64("virtualservers_total_channels_online", channelsOnline);
  // The file-transfer service's figures are not read yet: reported as 0.
  for (const char* name : {"connection_filetransfer_bandwidth_sent", "connection_filetransfer_bandwidth_received",
                           "connection_filetransfer_bytes_sent_total", "connection_filetransfer_bytes_received_total"})
    reply.addUInt64(name, 0);
  Connection& traffic = MultiPurposeSingleton::instance().instanceTraffic();
  {
    // Keeps the counters and bandwidth figures consistent with each other while they are read, and
    // is released before the reply is sent.
    ConnectionLock guard(traffic);
    reply.addUInt64("connection_packets_sent_total", traffic.getPacketsSent(KIND_TOTAL));
    reply.addUInt64("connection_bytes_sent_total", traffic.getBytesSent(KIND_TOTAL));
    reply.addUInt64("connection_packets_received_total", traffic.getPacketsReceived(KIND_TOTAL));
    reply.addUInt64("connection_bytes_received_total", traffic.getBytesReceived(KIND_TOTAL));
    addBandwidthTotals(reply, traffic);
  }
  sendCommandReply(reply, invoker, receive, serverId);
  return ERROR_ok;
}

// The handler makes no rights check of its own; the server's operation decides, and its result
// becomes the command's result.
ResultCode cmdServerRequestConnectionInfo(ServerParser& parser, ParameterParser&, CommandInvoker& invoker,
                                          TransmissionReceiveBase&, uint64_t serverId, CommandReply&) {
  std::shared_ptr<VirtualServer> server = parser.manager().getServer(serverId);
  if (!server) return ERROR_invalid_serverid;
  // notifyserverconnectioninfo to the invoker, when it may see it.
  return server->sendServerConnectionInfo(invoker.clientId);
}

}  // namespace

// serverinfo and serveredit also serve the template when no server is selected, so there are no
// separate commands for it.
void registerServerSettingsCommands(ServerParser& parser) {
  parser.setCommandHandler("serverinfo", cmdServerInfo);
  parser.setCommandHandler("serveredit", cmdServerEdit);
  parser.setCommandHandler("instanceedit", cmdInstanceEdit);
  parser.setCommandHandler("hostinfo", cmdHostInfo);
  parser.setCommandHandler("serverrequestconnectioninfo", cmdServerRequestConnectionInfo);
}
