#pragma once
// Permission resolution, the grant check, recalculation of the properties that
// mirror permissions, needed permissions, hints, channel/client permissions and
// permission queries of one virtual server.
//
// Owned by its VirtualServer, which outlives it. Its only state is the hints
// switch, written once by the constructor and read from any thread; the
// permission manager it works on stays on the owner. Locking: the operations
// take the server's re-entrant ServerLock themselves (callers may hold it
// already), except clientPermission, assignRightsProperties,
// updateClientPermissionProperties and appendRightsUpdate, which read a
// client the caller holds under the lock.
//
// Calls into the owner: the shared helpers (findClientPlace, touchClient,
// parentLookup, permissionManager(), markClientChanged,
// clientUpdate), the channel edit (channelEdit), the channel-group change
// (setClientChannelGroup) and the send paths of VirtualServerBase.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "server/permissions/permission_item.h"
#include "server/virtualserver/virtualserver_kl3.h"

class Client;
class CommandBuilder;
class Variables;
struct ClientPlace;

class PermissionOperations {
 public:
  // Reads hints_enabled from the start parameters.
  explicit PermissionOperations(VirtualServer& server);
  PermissionOperations(const PermissionOperations&) = delete;
  PermissionOperations& operator=(const PermissionOperations&) = delete;

  // --- shared helpers -----------------------------------------------------------
  // A permission of a client database id in a channel (0: none), following
  // the channel's parents; `unsetValue` when no server group sets it.
  int32_t resolveClientPermission(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                  int32_t unsetValue = 0);
  // (channel where the group was found, channel group) of a database id in
  // a channel, inherited from its parents.
  std::pair<uint64_t, uint64_t> getClientChannelGroup(uint64_t channelId, uint64_t databaseId);

  // --- the grant check (permission_grant.cpp) ---------------------------------
  // May the client of `databaseId` set `permissionId` to `value` (0 for a delete)? Its values are resolved in
  // `channelId` (0: none). 0, ERROR_invalid_clientid when one of its online clients is gone,
  // ERROR_insufficient_group_modify_power (group modify power) or ERROR_insufficient_permission_modify_power
  // (permission modify power); neither names a failed permission.
  ResultCode checkPermissionGrant(uint64_t databaseId, uint64_t channelId, uint32_t permissionId, int32_t value);
  // The same check, asked by the permission-changing operations for their
  // invoker.
  ResultCode canModifyPermission(uint64_t invokerDatabaseId, uint64_t channelId, uint32_t permissionId, int32_t value);

  // --- a client's own permission properties (client_permission_properties.cpp)
  // A permission of a tree client in `channelId` (none: server-wide).
  int32_t clientPermission(const Client& client, std::optional<uint64_t> channelId, PermissionId permission);
  // Sets in place, sending nothing: client_talk_power,
  // client_needed_serverquery_view_power, client_servergroups and the
  // channel group (with the channel it is inherited from) that the rights of
  // `databaseId` give in `channelId`. For a client about to be shown: a
  // joining or moved voice client, a ServerQuery session selecting the
  // server or moved. (The whisper powers are read by the voice snapshot
  // through getNeededWhisperPower.)
  void assignRightsProperties(Variables& properties, uint64_t databaseId, uint64_t channelId);
  // A joining voice client of the tree in its channel: the same, and its
  // priority speaker status and icon. (After a move, priority speaker
  // follows through refreshClientChannelProperties, which announces it.)
  void updateClientPermissionProperties(Client& client);

  // --- permission recalculation (permission_recalculation.cpp) ---------------
  // Callers usually hold the lock already.
  //
  // The refresh step: everything that may change what an online client's
  // groups and permissions give it (a membership, a privilege key, a group
  // or permission change, a group deleted or copied over, new default
  // groups) ends here. For one online client, voice client or ServerQuery
  // session: its server groups, its channel group where it is (with the
  // channel it is inherited from), talk power (with the talk-request reset),
  // query view power, priority speaker and icon are computed again; the
  // values that differ are stored and told to the clients that see it
  // (notifyclientupdated), a voice client gets its changed needed
  // permissions, its list line is rebuilt and it is marked for the voice
  // snapshot (talk power, groups and whisper powers). Without `announce`
  // (a client that is still joining) only the groups are stored, in place,
  // and the client is marked. ERROR_invalid_clientid for a client that is not online.
  ResultCode refreshClientRights(uint16_t clientId, bool announce);
  // The refresh step for every online client of a database id; ERROR_invalid_clientid when
  // none is online.
  ResultCode refreshIdentityRights(uint64_t databaseId, bool announce);
  // The refresh step for the online clients of a database id (its name in
  // the operations that change one client's permissions).
  ResultCode updateClientPermissions(uint64_t databaseId, bool announce) {
    return refreshIdentityRights(databaseId, announce);
  }
  // The refresh step for every online client; always 0.
  void updateAllClientPermissions();
  // channel_needed_talk_power and channel_icon_id follow the values set on
  // the channel itself; other permission ids change nothing. ERROR_invalid_clientid for an
  // unknown channel; an edit error is logged.
  ResultCode updateChannelPermissions(uint64_t channelId, uint16_t invokerId, uint32_t permissionId);
  // A client a move put into `channelId`: it shows the channel group it has
  // there, and priority speaker, a pending talk request, talker and channel
  // commander status follow the new channel (announced).
  void refreshClientChannelProperties(Client& client, uint64_t channelId);

  // --- needed permissions (needed_permissions.cpp) ---------------------------
  // notifyclientneededpermissions with the values that changed since the
  // client was last told (at first: that differ from their defaults);
  // nothing when none did. ERROR_invalid_clientid for an unknown client (and for 0), ERROR_invalid_client_type for a
  // ServerQuery client.
  ResultCode sendNeededPermissions(uint16_t clientId);

  // --- permission hints (permission_hints.cpp) --------------------------------
  // Each returns at once unless hints_enabled was set when the server was
  // made; otherwise it takes the lock, marks what the change affects and
  // sends every observer the hint words that changed. Unknown clients and
  // channels are skipped.
  bool hintsEnabled() const { return m_HintsEnabled.load(std::memory_order_relaxed); }
  // The client against everything it depends on, and against the clients
  // and each of the listed channels it just subscribed to.
  void updateHintsForClientInChannel(uint16_t clientId, const std::vector<uint64_t>& channelIds);
  // The same with every channel the client subscribes to (after it entered).
  void updateHintsForSubscribedChannels(uint16_t clientId);
  void updateHintsForClients(const std::vector<uint16_t>& clientIds);
  void updateHintsForDatabaseId(uint64_t databaseId);
  // The subscribers against each channel, and the clients in it.
  void updateHintsForChannels(const std::vector<uint64_t>& channelIds);
  void updateHintsForChannelClients(uint64_t channelId);
  void updateHintsForChannelGroup(uint64_t channelGroupId);
  void updateHintsForServerGroup(uint64_t serverGroupId);

  // --- channel, client and channel-client permissions (flat_permissions.cpp)
  // Invoker 0 is the server: no checks, channel changes not logged. Adds
  // store channel and channel-client entries plain (not negated, no skip),
  // client entries with their skip flag; an entry equal to the stored one is
  // left alone. Each entry passes the grant check first; without
  // `continueOnError` the first failing entry ends the list. Deletes stop at
  // the first error; a permission that is not set is skipped. The result is
  // the last entry error or 0. ERROR_invalid_clientid unknown invoker or client database id,
  // ERROR_invalid_channelid unknown channel, ERROR_invalid_parameter b_channel_join_ignore_password on a channel,
  // ERROR_insufficient_client_permissions (naming the permission) for the authority checks. Lists send the
  // entries to the invoker (ERROR_database_empty_result_set when there are none).
  ResultCode channelAddPerm(uint16_t invokerId, uint64_t channelId, const std::vector<PermissionItem>& entries,
                            bool continueOnError);
  ResultCode channelDelPerm(uint16_t invokerId, uint64_t channelId, const std::vector<int32_t>& ids);
  ResultCode channelPermList(uint16_t invokerId, uint64_t channelId, bool byName);
  ResultCode clientAddPerm(uint16_t invokerId, uint64_t databaseId, const std::vector<PermissionItem>& entries,
                           bool continueOnError);
  ResultCode clientDelPerm(uint16_t invokerId, uint64_t databaseId, const std::vector<int32_t>& ids);
  ResultCode clientPermList(uint16_t invokerId, uint64_t databaseId, bool byName);
  ResultCode channelClientAddPerm(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                  const std::vector<PermissionItem>& entries, bool continueOnError);
  ResultCode channelClientDelPerm(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                  const std::vector<int32_t>& ids);
  // An unknown channel gives ERROR_database_empty_result_set (an empty list), not ERROR_invalid_channelid.
  ResultCode channelClientPermList(uint16_t invokerId, uint64_t channelId, uint64_t databaseId, bool byName);
  // Subscribers outside the channel whose i_channel_subscribe_power there is
  // below its i_channel_needed_subscribe_power are unsubscribed and told so
  // (channel_subscription_recheck.cpp).
  void recheckChannelSubscriptions(uint64_t channelId);
  // Whether the client's i_channel_subscribe_power in the channel reaches its
  // i_channel_needed_subscribe_power there (equal keeps a subscription).
  bool subscribePowerSuffices(uint64_t databaseId, uint64_t channelId);

  // --- permission queries (permission_queries.cpp) ---------------------------
  // The places where the permissions are set, to the invoker; ERROR_invalid_clientid for the
  // server or an unknown invoker, ERROR_insufficient_client_permissions without b_virtualserver_permission_find,
  // ERROR_invalid_permission_id when nothing sets them.
  ResultCode permFind(uint16_t invokerId, const std::vector<int32_t>& permissionIds);
  // Every setting of the client in the channel (permission 0: all), led by
  // `return_code` when given. The invoker needs
  // b_client_permissionoverview_view, or for its own database id
  // b_client_permissionoverview_own; invoker 0 skips the checks.
  ResultCode permOverview(uint16_t invokerId, uint64_t databaseId, uint64_t channelId, int32_t permissionId,
                          const std::string& returnCode);

 private:
  // Builds a hint tracker under the lock, lets `mark` queue pairs, flushes.
  template <typename Mark>
  void recomputeHints(Mark&& mark);

  // The icon a client shows in a channel: its own i_icon_id there, else its
  // client-wide one; widened with its sign.
  uint64_t clientIconId(uint64_t databaseId, uint64_t channelId);
  // Appends to `text` each value of the refresh step that differs from what
  // the client shows: the talk power (and, when the new power reaches the
  // channel's needed talk power, the reset of a pending talk request and
  // talker status), query view power, priority speaker, icon, channel group
  // with its inherited channel, server groups.
  void appendRightsUpdate(const ClientPlace& client, CommandBuilder& text) REQUIRES(m_Server.serverMutex());

  // The table a flat permission operation works on and its owner.
  enum class FlatOwner { kChannel, kClient, kChannelClient };
  struct FlatTarget {
    FlatOwner owner;
    uint64_t channelId;
    uint64_t databaseId;
  };
  ResultCode flatAddPerm(uint16_t invokerId, const FlatTarget& target, const std::vector<PermissionItem>& entries,
                         bool continueOnError);
  ResultCode flatDelPerm(uint16_t invokerId, const FlatTarget& target, const std::vector<int32_t>& permissionIds);
  ResultCode flatPermList(uint16_t invokerId, const FlatTarget& target, bool byName);
  // ERROR_invalid_channelid / ERROR_invalid_clientid for a channel / client database id the server doesn't have.
  ResultCode checkFlatTarget(const FlatTarget& target, bool checkChannel) REQUIRES(m_Server.serverMutex());
  ResultCode checkFlatAuthority(const ClientPlace& invoker, const FlatTarget& target, bool adding);
  // How an add or a delete starts: an acting client (0: the server) must be
  // online (its idle time restarts), the target must exist, and the acting
  // client must have the authority over it.
  ResultCode startFlatChange(uint16_t invokerId, const FlatTarget& target, bool adding, ClientPlace& invoker)
      REQUIRES(m_Server.serverMutex());
  std::optional<PermissionItem> findFlatEntry(const FlatTarget& target, int32_t permissionId);
  // The log line of a change; a null value is a delete.
  std::string flatChangeLogText(const FlatTarget& target, uint16_t invokerId, int32_t permissionId,
                                const int32_t* value);
  // Recalculation, subscriptions, log line and channel properties after one
  // stored or deleted entry; a channel property edit's error.
  ResultCode afterFlatChange(const FlatTarget& target, uint16_t invokerId, int32_t permissionId, const int32_t* value);
  void refreshFlatHints(const FlatTarget& target);

  VirtualServer& m_Server;
  // hints_enabled as it was when the server was made.
  std::atomic<bool> m_HintsEnabled{false};
};
