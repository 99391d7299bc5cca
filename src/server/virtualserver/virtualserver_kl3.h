#pragma once
// A virtual server with its operations: its lifecycle (create, load, start,
// stop), its set-up checks, the persistence of its properties, its
// permission set, its flood counters and the command flood check the
// dispatcher calls.
//
// Threads: the permission manager and the flood counters are guarded by the
// ServerLock; the self reference is written once by create() before the
// object is shared.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/packet/endpoint.h"
#include "identity/mykorvalink_proof.h"
#include "server/parser/antiflood.h"
#include "server/permissions/permission_entry.h"
#include "server/permissions/permission_manager.h"
#include "server/records/ban_manager.h"
#include "server/records/complain_mgr.h"
#include "server/records/temporary_password.h"
#include "server/virtualserver/client_place.h"
#include "server/virtualserver/user_integration_operations.h"
#include "server/virtualserver/virtualserverbase.h"

class Revoke_List;
class IntegrationManager;
class ServerIntegrationHost;
class Connection;
class ParameterParser;

// The server's components, one folder each (src/README.md lists them).
class ServerRecords;

class GroupOperations;

class PermissionOperations;

class ChannelOperations;

class ClientAdmission;

class ActionGates;

class ClientMoves;

class ClientOperations;

class ServerIntegrations;

class ServerSettings;

class ServerTraffic;

class ServerFiles;

class ServerHousekeeping;

class VirtualServer : public VirtualServerBase, public UserIntegrationOperations {
 public:
  // The components reach the owner's private helpers.
  friend class ServerRecords;

  friend class GroupOperations;

  friend class PermissionOperations;

  friend class ChannelOperations;

  friend class ClientAdmission;

  friend class ActionGates;

  friend class ClientMoves;

  friend class ClientOperations;

  friend class ServerIntegrations;

  friend class ServerSettings;

  friend class ServerTraffic;

  friend class ServerFiles;

  friend class ServerHousekeeping;

  // A server with default properties, not to be initialised (tests of the
  // command layer and of delivery).
  VirtualServer(uint64_t serverId, boost::asio::io_context& io, AntiFlood::Clock floodClock = AntiFlood::steadyNanoseconds);
  VirtualServer(boost::asio::io_context& io, uint64_t serverId, const Variables& properties,
                VirtualServerManager* manager, uint32_t voicePort,
                std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  ~VirtualServer() override;

  // A new server held by a shared reference whose release stops it first;
  // the packet handler (may be null) is owned from here on.
  static std::shared_ptr<VirtualServer> create(boost::asio::io_context& io, uint64_t serverId,
                                               const Variables& properties, VirtualServerManager* manager,
                                               uint32_t voicePort,
                                               std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  // Empty once the last owner has let go (or for a server not made by create).
  std::shared_ptr<VirtualServer> getSharedSelf() const { return m_Self.lock(); }

  // Binds the port of a server loaded without it (status 3): takes the
  // packet handler, status 2 on success. 1035 in any other status; a bind
  // error leaves status 3 and no packet handler.
  uint32_t start(std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  // The base stop, then the queued statements of this server run.
  void stop() override;

  // --- components -------------------------------------------------------------
  ServerRecords& records() { return *m_ServerRecords; }

  GroupOperations& groups() { return *m_GroupOperations; }

  PermissionOperations& permissions() { return *m_PermissionOperations; }

  ChannelOperations& channels() { return *m_ChannelOperations; }

  ClientAdmission& admission() { return *m_ClientAdmission; }

  ActionGates& gates() { return *m_ActionGates; }

  ClientMoves& moves() { return *m_ClientMoves; }

  ClientOperations& clients() { return *m_ClientOperations; }

  ServerIntegrations& integrations() { return *m_ServerIntegrations; }

  ServerSettings& settings() { return *m_ServerSettings; }

  ServerTraffic& traffic() { return *m_ServerTraffic; }

  ServerFiles& files() { return *m_ServerFiles; }

  ServerHousekeeping& housekeeping() { return *m_ServerHousekeeping; }

  PermissionManager& permissionManager() { return *m_Permissions; }
  // Loads the server's permission state with its default groups; the new
  // manager is made before the old one goes, so the instance groups they
  // share stay loaded. 2560 when a default group is missing, or a database
  // code; the manager is replaced in every case.
  uint32_t loadPermissions(uint64_t guestQueryClientId);
  AntiFlood& antiFlood() { return *m_AntiFlood; }
  // The complaints and bans, loaded by checkDefaultGroups; null before.
  ComplainMgr* complaints() { return m_Complaints.get(); }
  BanManager* bans() { return m_Bans.get(); }

  // Takes the anti-flood properties into the counters (after set-up or an
  // edit of the server).
  void applyAntiFloodSettings();

  // Charges a client command; the wait in milliseconds before the client may
  // send it, 0 to go on. Costs nothing for cost 0, unknown clients, query
  // clients and clients with b_client_ignore_antiflood.
  int64_t checkCommandFlood(uint16_t clientId, FloodCost cost);

  // --- shared helpers -----------------------------------------------------------
  // A permission of a client database id in a channel (0: none), following
  // the channel's parents; `unsetValue` when no server group sets it. The
  // permission becomes the one a following 2568 reports.
  int32_t resolveClientPermission(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                  int32_t unsetValue = 0);
  int32_t resolveClientPermissionAsked(uint64_t databaseId, uint64_t channelId, uint32_t permissionId,
                                       int32_t unsetValue, uint32_t& askedPermissionId);
  // (channel where the group was found, channel group) of a database id in
  // a channel, inherited from its parents.
  std::pair<uint64_t, uint64_t> getClientChannelGroup(uint64_t channelId, uint64_t databaseId);
  // --- the grant check (permission_grant.cpp) ---------------------------------
  // May the client of `databaseId` set `permissionId` to `value` (0 for a
  // delete)? Its values are resolved in `channelId` (0: none). 0, 512 when
  // one of its online clients is gone, 2569 (group modify power) or 2570
  // (permission modify power); neither names a failed permission.
  uint32_t checkPermissionGrant(uint64_t databaseId, uint64_t channelId, uint32_t permissionId, int32_t value);
  // The same check, asked by the permission-changing operations for their
  // invoker.
  uint32_t canModifyPermission(uint64_t invokerDatabaseId, uint64_t channelId, uint32_t permissionId,
                               int32_t value);
  // The permission the last resolution asked for (reported with 2568).
  uint32_t getLastCheckedPermission() const;
  // 'nickname'(id:<database id>) from the identity cache; 'server'(id:0)
  // for 0, '<invalid client>' for an id the cache does not know.
  std::string describeClientForLog(uint64_t databaseId);
  // After an icon file ("/icon_<id>") was deleted: the server icon, the
  // i_icon_id settings of clients, groups and channels holding that id, and
  // the icon properties of online clients and channels go back to 0. Sends
  // nothing. A name without a numeric id other than 0 changes nothing.
  void removeDeletedIconReferences(const std::string& fileName);
  // Counts transferred file bytes into the month and total counters, in
  // memory and in the server's row.
  uint32_t addTransferredBytes(uint64_t uploaded, uint64_t downloaded);
  // A new calendar month: zeroes the monthly byte counters of the server and
  // of every client in memory (the stored ones are cleared by the manager);
  // the totals stay.
  void resetMonthlyTraffic();
  // True when the default server group itself grants creating a channel
  // of some kind (a negated grant does not count).
  bool defaultGroupCanCreateChannels();
  // The records whose stored hash still matches their password under this
  // server's key; records made under another key are left out.
  std::vector<TemporaryPassword> dropStaleTemporaryPasswords(std::vector<TemporaryPassword> passwords);

  // The temporary server passwords by stored hash; callers hold the lock.
  std::unordered_map<std::string, TemporaryPassword>& temporaryPasswords() { return m_TemporaryPasswords; }

  // Connection information: without a file-transfer service both figures
  // are 0.
  uint32_t appendFileTransferStatsById(uint16_t clientId, CommandBuilder& builder) override;

  // Sets the run state to "deploy running" (a snapshot replaces the server).
  void markDeployRunning();

  // Voice clients receive everything. ServerQuery clients receive direct
  // replies, never voice-only lines, and other kinds only when registered:
  // any entry for the text kinds, else one aimed at channel 0 or this channel.
  void wantsServerNotify(const OnlineClient& client, bool& veto, uint32_t notifyKind, uint64_t channelId) override;
  // Whether the client registered for the kind: for the text kinds any of
  // its entries, for the others one without a target or aimed at the
  // channel. False for kinds without a list.
  bool hasServerNotifyRegistration(uint32_t notifyKind, uint16_t clientId, uint64_t channelId);

  // --- set-up (called by init) ------------------------------------------------
  // Runs queued statements, makes the file directories, loads the stored
  // properties (a server without rows keeps its creation port and takes this
  // machine's id) and the temporary passwords still valid under the server
  // key, and turns backslashes of the file base into '/'.
  uint32_t loadServerData() override;
  // Rebuilds the permission set and flood counters from the default groups
  // and loads the complaints and bans; 2560 when a default group is 0, or
  // the database error of the complaint load (a failed ban load is only
  // logged: the server runs with the bans read).
  uint32_t checkDefaultGroups(bool saveFirst) override;
  uint32_t updateAskForPrivilegeKey() override;
  // 0: the server's base, "internal" and "internal/icons" directories, then
  // every channel's; otherwise that channel's. 2054 when one can't be made.
  uint32_t createFileTransferDirectories(uint64_t channelId) override;
  uint32_t storeNewChannel(uint64_t parentId, uint64_t& channelId) override;
  uint32_t deleteStoredChannel(uint64_t channelId) override;
  // The base's default channel, which needs a modify power of 50 for
  // changes of its permissions.
  uint32_t createDefaultChannel() override;
  // Re-derives virtualserver_unique_identifier from the identity key when it
  // was edited, and stores it.
  uint32_t checkUniqueIdentifier() override;
  void updateChannelPermissionProperties(ChannelTreeEntry& channel) override;
  // The database id of the ServerQuery guest client, made when missing.
  std::pair<uint64_t, uint32_t> ensureQueryGuestClient();

  uint32_t canViewChannelDescription(uint16_t clientId, uint64_t channelId) override;

  // Where files of a kind live: kind 0 the server's base directory, kind 1
  // a channel's directory. 1538 for other kinds.
  uint32_t getFileStoragePath(uint32_t kind, uint64_t channelId, std::string& storageDirectory) const;

  // --- properties in the database ---------------------------------------------
  uint32_t saveServerProperties() override;
  // The property rows (1281 when there are none) and the counters, port,
  // autostart flag and machine id of the server's row.
  uint32_t loadServerProperties();

  // --- voice clients: admission (admission/) ----------------------------------
  // Forwards to admission().
  void onPacketHandlerAttached() override;
  // A permission of a tree client in `channelId` (none: server-wide).
  int32_t clientPermission(const Client& client, std::optional<uint64_t> channelId, const char* name);
  // client_talk_power, client_needed_serverquery_view_power and
  // client_servergroups from the client's permissions (the whisper powers
  // are read by the voice snapshot through getNeededWhisperPower).
  void updateClientPermissionProperties(Client& client);

  // --- permission recalculation (permission_recalculation.cpp) ---------------
  // Callers usually hold the lock already. The properties that mirror
  // permissions are computed again and only differing values are stored and
  // announced (notifyclientupdated to the clients that see the client).
  // Talk power, query view power, priority speaker and icon of the online
  // clients of a database id; with `announce` their needed permissions go
  // out too. Without it nothing is sent or stored. 512 when none is online.
  uint32_t updateClientPermissions(uint64_t databaseId, bool announce);
  // Every client in a channel: needed permissions, talk power, query view
  // power, priority speaker, channel group and server groups.
  uint32_t updateAllClientPermissions();
  // channel_needed_talk_power and channel_icon_id follow the values set on
  // the channel itself; other permission ids change nothing. 512 for an
  // unknown channel; an edit error is logged.
  uint32_t updateChannelPermissions(uint64_t channelId, uint16_t invokerId, uint32_t permissionId);
  // client_servergroups from the stored memberships. 512 for an unknown
  // client; with `announce`, the result of the update.
  uint32_t updateClientServerGroups(uint16_t clientId, bool announce);
  // A client a move put into `channelId`: it shows the channel group it has
  // there, and priority speaker, a pending talk request, talker and channel
  // commander status follow the new channel (announced).
  void refreshClientChannelProperties(Client& client, uint64_t channelId);
  // Appends to `text` the talk power when it differs, and when the new power
  // reaches the channel's needed talk power the reset of a pending talk
  // request and talker status.
  void appendTalkPowerUpdate(Client& client, CommandBuilder& text);
  // The talk power (as above), query view power, priority speaker and, with
  // `withIcon`, icon id that differ; marks the client changed.
  void appendPermissionPropertyUpdate(Client& client, CommandBuilder& text, bool withIcon);

  // --- needed permissions (needed_permissions.cpp) ---------------------------
  // notifyclientneededpermissions with the values that changed since the
  // client was last told (at first: that differ from their defaults);
  // nothing when none did. 512 for an unknown client (and for 0), 516 for a
  // ServerQuery client.
  uint32_t sendNeededPermissions(uint16_t clientId);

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
  // the last entry error or 0. 512 unknown invoker or client database id,
  // 768 unknown channel, 1538 b_channel_join_ignore_password on a channel,
  // 2568 (naming the permission) for the authority checks. Lists send the
  // entries to the invoker (1281 when there are none).
  uint32_t channelAddPerm(uint16_t invokerId, uint64_t channelId, const std::vector<PermissionItem>& entries,
                          bool continueOnError);
  uint32_t channelDelPerm(uint16_t invokerId, uint64_t channelId, const std::vector<int32_t>& ids);
  uint32_t channelPermList(uint16_t invokerId, uint64_t channelId, bool byName);
  uint32_t clientAddPerm(uint16_t invokerId, uint64_t databaseId, const std::vector<PermissionItem>& entries,
                         bool continueOnError);
  uint32_t clientDelPerm(uint16_t invokerId, uint64_t databaseId, const std::vector<int32_t>& ids);
  uint32_t clientPermList(uint16_t invokerId, uint64_t databaseId, bool byName);
  uint32_t channelClientAddPerm(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                const std::vector<PermissionItem>& entries, bool continueOnError);
  uint32_t channelClientDelPerm(uint16_t invokerId, uint64_t channelId, uint64_t databaseId,
                                const std::vector<int32_t>& ids);
  // An unknown channel gives 1281 (an empty list), not 768.
  uint32_t channelClientPermList(uint16_t invokerId, uint64_t channelId, uint64_t databaseId, bool byName);
  // Subscribers outside the channel whose i_channel_subscribe_power there is
  // below its i_channel_needed_subscribe_power are unsubscribed and told so.
  void recheckChannelSubscriptions(uint64_t channelId);

  // --- permission queries (permission_queries.cpp) ---------------------------
  // The places where the permissions are set, to the invoker; 512 for the
  // server or an unknown invoker, 2568 without b_virtualserver_permission_find,
  // 2562 when nothing sets them.
  uint32_t permFind(uint16_t invokerId, const std::vector<int32_t>& permissionIds);
  // Every setting of the client in the channel (permission 0: all), led by
  // `return_code` when given. The invoker needs
  // b_client_permissionoverview_view, or for its own database id
  // b_client_permissionoverview_own; invoker 0 skips the checks.
  uint32_t permOverview(uint16_t invokerId, uint64_t databaseId, uint64_t channelId, int32_t permissionId,
                        const std::string& returnCode);

  // --- client operations (client_operations.cpp) -----------------------------
  // The client mutes / unmutes the listed clients for itself; listed ids
  // that are not online are reported back to it. 512 for an unknown client.
  uint32_t clientMute(uint16_t clientId, const std::vector<uint16_t>& targetIds);
  uint32_t clientUnmute(uint16_t clientId, const std::vector<uint16_t>& targetIds);
  // A text message to a client (mode 1), the sender's channel (2; the given
  // channel for the server) or everyone (3); sender 0 is the server. 1538
  // for malformed text or an unknown mode, 1541 for an empty text.
  // A delivered private message lets the recipient answer the sender.
  uint32_t sendTextMessage(const std::string& text, uint32_t mode, uint64_t targetId, uint16_t senderId);

  // --- who is client N ----------------------------------------------------
  // The server keeps its online clients in two registries: voice clients in
  // the channel tree (ChanClients, one Client each, which voice routing,
  // channel lists and subscriptions read), and ServerQuery sessions in the
  // online table (OnlineClient), so a session never becomes a voice listener
  // and stays out of the views that hide query clients. A session still sits
  // in a channel of the tree by id and has a client id the tree never hands
  // out at the same time. findClientPlace is the one answer to "who is
  // client N" that every operation looking a client up by id uses: it looks
  // in the table, then in the tree, and says where it found the client.
  // Exactly one of `tree` and `session` is set; `properties` is the client
  // property set of either (the Client itself, or the session's set).
  using ClientPlace = ::ClientPlace;
  // False when the client is not online. Callers hold the lock.
  bool findClientPlace(uint16_t clientId, ClientPlace& out);
  // Every online client of an identity: its voice clients, then its
  // ServerQuery sessions. Callers hold the lock.
  std::vector<uint16_t> clientIdsOfIdentity(uint64_t databaseId);
  // The two ends of a chat signal: 516 for invoker 0, 512 when either is
  // not online. Callers hold the lock.
  uint32_t findChatEnds(uint16_t invokerId, uint16_t targetId, Client*& invoker, ClientPlace& target);

  // A voice client of the tree or a ServerQuery session; callers hold the lock.
  bool isClientOnline(uint16_t clientId) {
    return getClient(clientId) != nullptr || (chanClients() != nullptr && chanClients()->getClient(clientId) != nullptr);
  }
  // The nickname of an online client (voice or query); empty when unknown.
  std::string clientNickname(uint16_t clientId);
  // Resets the client's idle time; nothing for an unknown client.
  void touchClient(uint16_t clientId);

  // --- settings effects (server_settings_effects.cpp) -------------------
  // At join: the channel-group and server-group lists, the client's needed
  // permissions, then the forced silence of its channel.
  uint32_t sendGroupLists(uint16_t clientId);
  // After an applied serveredit: new anti-flood values reconfigure the
  // counters; a new default channel group takes over the online members of
  // the old one, a new default server group is announced to the clients
  // whose only group it is; each logged with virtualserver_log_permissions.
  // Failures of single clients are logged; the result is always 0.
  uint32_t applyServerSettings(uint16_t invokerId, const Variables& changed);

  // --- identity data of connected clients (identity_data.cpp) ----------
  // A new myKorvalink id from `proof` (checked against the identity list),
  // or none: the id is cleared. 1793 without the client's connection, 4608
  // for a proof that does not hold (the old id stays).
  uint32_t updateMyKorvalinkId(const std::shared_ptr<const MyKorvalinkIdProof>& proof, uint16_t clientId);
  // The property (client_signed_badges or client_mykorvalink_avatar) takes
  // what `producer` makes of the client, under the lock, and is announced;
  // 512 for an unknown client, 1538 (nothing changed) when the producer
  // gives no value.
  uint32_t updateMyKorvalinkData(uint16_t clientId, uint64_t propertyIndex,
                                 const std::function<std::optional<std::string>(const Client&)>& producer);
  uint32_t clearMyKorvalinkData(uint16_t clientId, uint64_t propertyIndex);
  // Stores the client's integrations text and sends it (the invoker only)
  // notifynewintegrationrequestdata. The caller holds the lock.
  uint32_t newIntegrationRequestData(uint16_t clientId, const std::string& integrations);
  // The client's identity id is cleared: what its connection earned
  // through integrations is given up.
  void updateClientIntegrations(uint16_t clientId);
  // A voice client's verified client_active_integrations_info reaches the
  // integration manager (an empty one is skipped); takes the lock.
  void setClientIntegrations(uint16_t clientId);
  // The request data for the server's integrations whose types the
  // client's client_integrations text names, for its identity id, signed
  // with the server's key; empty when none matches. The caller holds the
  // lock.
  std::string getIntegrationRequestData(const Client& client);
  // The raw bytes of the client's stored identity id; empty without one.
  // Stored ids passed the identity check, so they are base64; anything else
  // counts as no id.
  static std::string myKorvalinkIdBytes(const Client& client);
  // Whether a presented integration response list (the bytes of
  // client_active_integrations_info) holds for the identity id text: signed
  // lately under the trust root by a key the identity list doesn't name. An
  // empty list always holds. Takes the lock.
  bool verifyIntegrationResponse(const std::string& responseList, const std::string& identityId);
  // The server's certificate revocation list; null while none is attached.
  const Revoke_List* certificateRevocationList() const;
  // Unix seconds that certificate times are compared with.
  int64_t identityWallSeconds() const;
  // The server's user integrations as the integration commands reach them:
  // this server's own operations unless a stand-in is set; with null the
  // commands answer 2.
  void setUserIntegrations(UserIntegrationOperations* operations) { m_UserIntegrations = operations; }
  UserIntegrationOperations* userIntegrations() const { return m_UserIntegrations; }

  // --- user integrations (integration_operations.cpp) ------------------
  // The server's integration manager; null before checkDefaultGroups.
  // Callers hold the lock.
  IntegrationManager* integrationManager() { return m_Integrations.get(); }
  // A manager for this server, loaded from the database, whose request
  // signer signs with the server's protocol key.
  std::unique_ptr<IntegrationManager> createIntegrationManager();
  // The six integration commands of a voice client. Each takes the lock;
  // changes need b_virtualserver_modify_integrations (2568), add and delete
  // a myKorvalink id (4608). The add and delete notifications are signed
  // with the protocol key over the id, type, public key, invoker's id bytes,
  // time and unique identifier, and go to the invoker alone.
  uint32_t integrationAdd(uint16_t invokerId, const std::string& integrationId, uint32_t type,
                          const std::string& userInfo, const std::string& returnCode) override;
  uint32_t integrationDelete(uint16_t invokerId, const std::string& integrationId,
                             const std::string& returnCode) override;
  uint32_t integrationList(uint16_t invokerId, const std::string& returnCode) override;
  // With action 1 the invoker's i_group_member_add_power must reach the
  // group's i_group_needed_member_add_power, the group read as the grant
  // reads it (2568).
  uint32_t integrationActionAdd(uint16_t invokerId, const std::string& integrationId, uint32_t responseType,
                                const std::string& responseValue, uint32_t action, const std::string& actionParameter,
                                const std::string& returnCode) override;
  uint32_t integrationActionDelete(uint16_t invokerId, uint64_t actionId) override;
  uint32_t integrationActionList(uint16_t invokerId, const std::string& returnCode) override;
  // A connection of the database id ended (a voice client left, a
  // ServerQuery client was unregistered): what only it earned is withdrawn.
  void dropClientIntegrations(uint64_t databaseId, uint16_t clientId);

  // --- own updates (client_update.cpp) -------------------------
  // clientupdate and the server's own property changes (`internal`): the
  // name=value pairs of `parameters` that name client properties are
  // applied and announced to the clients that see the client. Without
  // `internal` only the properties a client keeps itself may change (1538).
  uint32_t clientUpdate(uint16_t clientId, std::string_view parameters, bool internal);
  // The operations' own checks of an update (avatar file, channel
  // commander, banned nicknames, talk requests, integrations), and the new
  // avatar flag handed to the identity's other connections. ERROR_ok_4: the
  // client already got its error.
  uint32_t applyClientUpdate(ServerLock& lock, const ClientPlace& client, Variables& changes, bool internal);
  // True when a voice client or a ServerQuery session uses the name.
  bool isNicknameTaken(const std::string& nickname);
  // The rename check against the bans' name rules: 3330 for a ServerQuery
  // client; a voice client gets an error line naming the ban (ERROR_ok_4).
  uint32_t refuseBannedNickname(const ClientPlace& client, const std::string& nickname);
  // The identity's other connections take the new avatar flag, told to
  // those who see them.
  void shareAvatarFlag(Client& client, const std::string& avatar);

  // --- edits and pokes (client_edit_poke.cpp) ------------------
  // clientedit: exactly one of client_description (every connection of the
  // target's identity) and client_is_talker (the target alone).
  uint32_t clientEdit(uint16_t invokerId, uint16_t targetId, ParameterParser& parameters);
  // A low-priority notifyclientpoke of at most 100 code points to a voice
  // client.
  uint32_t clientPoke(uint16_t invokerId, uint16_t targetId, const std::string& message);

  // --- lookups and relays (client_lookups.cpp) -----------------
  // Replies go to the invoker (kind 6) when they hold a record; inputs that
  // give none make the result non-zero (see each).
  uint32_t clientGetIds(uint16_t invokerId, const std::vector<std::string>& uniqueIds);          // 1281
  uint32_t clientGetDbIdFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds);  // 512
  uint32_t clientGetNameFromUid(uint16_t invokerId, const std::vector<std::string>& uniqueIds);  // the lookup's
  uint32_t clientGetNameFromDbId(uint16_t invokerId, const std::vector<uint64_t>& databaseIds);  // the lookup's
  uint32_t clientGetUidFromClid(uint16_t invokerId, const std::vector<uint16_t>& clientIds);     // 512
  // notifyplugincmd to the clients of a target mode (0 the invoker's channel,
  // 1 everyone, 2 the listed ids, 3 the subscribers of the invoker's
  // channel); data over 8192 bytes 2565, over 1024 bytes sent low-priority.
  uint32_t pluginCmd(const std::string& name, const std::string& data, uint32_t targetMode,
                     const std::vector<uint16_t>& targetIds, uint16_t invokerId);
  // Relays a whisper list to the voice client `targetId`; the server keeps
  // none. 512 / 768 for an unknown client / channel, nothing sent then.
  uint32_t setWhisperList(uint16_t invokerId, uint16_t targetId, const std::vector<uint64_t>& channelIds,
                          const std::vector<uint16_t>& clientIds);

  // --- channel operations (channel_*.cpp) -------------------------------------
  // Invoker 0 is the server: no permission checks, named "Server". Each
  // takes the lock, changes the tree and the stored rows, tells every client
  // and logs when virtualserver_log_channel is set. `parameters` is the
  // command's text; its channel properties are applied.
  // A new channel under `parentId` (0: top level). A ServerQuery creator is
  // answered `cid`; a creator of a temporary channel is moved into it, and
  // the move's code is returned.
  uint32_t channelCreate(uint64_t parentId, std::string_view parameters, uint16_t invokerId, bool passwordPrehashed,
                         uint64_t& channelId);
  // `noEditNotify` leaves out notifychanneledited; `allowIcon` lets
  // channel_icon_id change (the server's own edits).
  uint32_t channelEdit(uint64_t channelId, std::string_view parameters, uint16_t invokerId, bool passwordPrehashed,
                       bool passwordStored, bool noEditNotify, bool allowIcon);
  // Deletes the channel after its subchannels (deepest first); `force`
  // moves their clients to the default channel first. The channels deleted
  // before a failure stay deleted and are announced; the failure's code is
  // returned.
  uint32_t channelDelete(uint64_t channelId, uint16_t invokerId, bool force);
  // `order` is the sibling shown above the channel (0: first place).
  uint32_t channelMove(uint64_t channelId, uint64_t newParentId, uint64_t order, uint16_t invokerId);
  // Each listed channel in turn: a missing one or a refused one records its
  // code and the walk goes on; the last recorded code is returned.
  uint32_t channelSubscribe(uint16_t clientId, const std::vector<uint64_t>& channelIds);
  uint32_t channelSubscribeAll(uint16_t clientId);
  // A missing channel ends the walk with 768 and nothing is announced; the
  // client's own channel stays subscribed.
  uint32_t channelUnsubscribe(uint16_t clientId, const std::vector<uint64_t>& channelIds);
  uint32_t channelUnsubscribeAll(uint16_t clientId);
  // No client sits in the channel or below it: neither a voice client of
  // the tree nor a ServerQuery session. Callers hold the lock.
  bool isChannelFamilyEmpty(const Channel& channel);
  // ServerQuery sessions sitting in the channel itself; callers hold the lock.
  std::vector<uint16_t> querySessionsIn(uint64_t channelId);
  // Every online client: ServerQuery sessions, then the tree's voice clients.
  std::vector<uint16_t> allClientIds();
  // The builder's text to every online client with the notify kind, for
  // the channel it is about.
  void notifyEveryone(const CommandBuilder& builder, uint32_t notifyKind, uint64_t channelId);

  // --- what the channel operations ask of the permissions and the store
  // channel_needed_talk_power of a new channel becomes its
  // i_client_needed_talk_power; a ServerQuery creator is answered `cid`.
  uint32_t applyChannelNeededTalkPower(uint16_t invokerId, Channel& channel, const Variables& properties);
  // A voice creator joins the default channel-admin group in the channel
  // (`isCreator` is cleared when that fails); the channel's needed modify and
  // delete powers become the creator's powers.
  uint32_t grantChannelCreatorRights(uint16_t creatorId, Channel& channel, bool& isCreator);
  // An edited channel_needed_talk_power becomes i_client_needed_talk_power.
  uint32_t initChannelNeededTalkPower(Channel& channel, const Variables& changes);
  // After an edit changed the needed talk power: clients inside that reach a
  // lowered value need no talk request, and talker status ends for all.
  void settleTalkersAfterEdit(const Channel& channel, int32_t oldTalkPower);
  // After a move the clients inside the moved subtree take the channel
  // group they now inherit; 512 without an invoker. Failures are logged.
  uint32_t refreshMovedChannelGroups(uint16_t invokerId, uint64_t channelId);
  // A voice client shows the channel group it holds in its channel now
  // (after a move); nothing when it shows that one already.
  uint32_t showInheritedChannelGroup(uint16_t invokerId, uint16_t clientId);
  // The stored data of deleted channels: permissions, memberships, file
  // directories and rows. Failures are logged; always 0.
  uint32_t deleteChannelStorage(const std::vector<uint64_t>& channelIds);

  // --- channel gates (channel_gates.cpp) --------------------------------------
  // Whether an acting client (0: the server) may create, edit or delete a
  // channel in that form: 0, 2568 with the refusing permission as the one
  // asked last, or 1538 for values no permission allows. The create gate
  // gives a new temporary channel the server's default delete delay.
  uint32_t canCreateChannel(uint16_t invokerId, uint64_t parentId, Variables& properties);
  uint32_t canEditChannel(uint16_t invokerId, const Channel& channel, const Variables& changes);
  uint32_t canDeleteChannel(uint16_t invokerId, const Channel& channel, bool force);
  // --- chat state relays (client_chat_relays.cpp) ------------------------
  // notifyclientchatclosed to the target, only when the invoker had written
  // to it (the partner is forgotten then); 516 for invoker 0, 512 for an
  // unknown invoker or target.
  uint32_t clientChatClosed(uint16_t invokerId, uint16_t targetId);
  // notifyclientchatcomposing to the target; errors as clientChatClosed.
  uint32_t clientChatComposing(uint16_t invokerId, uint16_t targetId);

  // --- action gates (gates/) -------------------------------------------------
  // The base's gates, answered by gates().
  uint32_t canViewConnectionInfo(ServerLock& lock, uint16_t clientId) override;
  uint32_t isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId, bool& visible) override;
  std::pair<int32_t, int32_t> getNeededWhisperPower(ServerLock& lock, uint16_t clientId) override;

  // --- server edits (client_serveredit.cpp) ----------------------------------
  // serveredit and the server's own edits (invoker 0); `internal` may also
  // change the properties only the server sets.
  uint32_t serverEdit(uint16_t invokerId, std::string_view parameters, bool passwordPrehashed, bool internal);
  // 1538 when the set changes a read-only (or, unless internal, a
  // server-only) property.
  static uint32_t checkReadOnlyServerProperties(const Variables& set, bool internal);

  // --- server edit gate (server_edit_gate.cpp) -------------------------------
  // Both steps below; invoker 0 (the server) skips the rights. Callers hold
  // the lock.
  uint32_t checkServerEdit(uint16_t invokerId, const Variables& set);
  // The permission each changed property needs (2568 with the first one
  // missing as the failed permission), reserved slots within the max
  // clients (1538), the priority-speaker dimm factor within -40..0 (1538)
  // and default groups that are regular groups (2560). 512 for an invoker
  // that is not online.
  uint32_t checkServerEditRights(uint16_t invokerId, const Variables& set);
  // Writes a changed port, autostart flag and machine id into the server's
  // row and changed bandwidth limits into the file-transfer service (1799
  // when the service does not know this server). Done once the whole edit
  // passed its checks, so a refused edit leaves them as they were.
  uint32_t storeServerEditOutsideProperties(const Variables& set);

  // --- server connection information (server_connection_info.cpp)
  // The server's file-transfer rates and byte totals; nothing without a
  // file-transfer service, 1799 when the service does not know the server.
  uint32_t appendServerFileTransferStats(CommandBuilder& builder) override;

  // --- periodic steps (housekeeping.cpp) -------------------------------------
  // Called by the manager's tick with its monotonic time in ms; each takes
  // the lock and works only when its interval has passed since its last run
  // (or the clock went back).
  // Every 2000 ms: deletes the bans whose time ran out, logged when
  // virtualserver_log_client is set.
  void removeExpiredBans(int64_t nowMs);
  // Every 60000 ms: deletes the temporary passwords whose end time is not
  // after the current second.
  void expireTemporaryPasswords(int64_t nowMs);
  // Every 3750 ms: disconnects voice clients idle longer than their
  // i_client_max_idletime seconds (0 and -1: no limit).
  void kickIdleClients(int64_t nowMs);
  // Every 1000 ms: the flood points decay.
  void tickAntiFlood(int64_t nowMs);
  // Every 2000 ms: forgets complaints older than
  // virtualserver_complain_remove_time seconds.
  void pruneComplaints(int64_t nowMs);
  // Every 10000 ms: the server's packet-loss and ping averages over the
  // voice connections.
  void updateTotalPacketLoss(int64_t nowMs);

  // --- bans (records/ban_operations.cpp) -------------------------------------
  // Invoker 0 is the server: no permission checks, logged and named as the
  // server. Each made ban answers a ServerQuery invoker with `banid`.
  // banClient bans online voice clients (by client id, or every client of a
  // database id or unique id) by unique id, myKorvalink id and address and
  // disconnects them; an offline database entry gets a ban on its last
  // address. A 2568 names the permission in `failedPermission`.
  uint32_t banClient(uint16_t invokerId, const std::vector<uint16_t>& targetIds, uint64_t targetDatabaseId,
                     const std::string& targetUniqueId, uint64_t time, const std::string& reason,
                     uint32_t& failedPermission, bool continueOnError);
  // A rule; online voice clients it matches are disconnected at once.
  uint32_t banAdd(uint16_t invokerId, const std::string& address, const std::string& name, const std::string& uniqueId,
                  const std::string& myKorvalinkId, uint64_t time, const std::string& reason,
                  const std::string& lastNickname);
  uint32_t banDelete(uint16_t invokerId, uint64_t banId);
  uint32_t banDeleteAll(uint16_t invokerId);
  // The list to the invoker (limit 0: to the end); 1281 when it is empty.
  uint32_t banList(uint16_t invokerId, uint64_t start, uint64_t limit, bool withCount);

  // --- temporary passwords (records/temporary_password_operations.cpp) ------
  // Invoker 0 is the server. Adding needs a password (1541), a duration
  // (1538) and an existing target channel (768); the same password again
  // gives 1282. A client may touch all passwords with
  // b_virtualserver_modify_temporary_passwords, its own with the _own form.
  uint32_t serverTempPasswordAdd(uint16_t invokerId, const std::string& password, const std::string& description,
                                 uint64_t duration, uint64_t targetChannelId, const std::string& targetChannelPassword);
  // 1281 for a password that is not in the table.
  uint32_t serverTempPasswordDel(uint16_t invokerId, const std::string& password);
  // The records the invoker may see (not those the server made); 1281 for none.
  uint32_t serverTempPasswordList(uint16_t invokerId);
  // The stored form of a temporary password on this server (its table key).
  std::string temporaryPasswordHash(const std::string& plaintext);
  // Deletes the passwords a client entry made, rows and records; callers
  // hold the lock.
  void deleteTemporaryPasswordsOf(uint64_t creatorId);

  // --- password checks and offline messages (records/message_operations.cpp)
  // 1028 / 781 for a password that does not match; 512 for an unknown
  // invoker, 768 for an unknown channel.
  uint32_t verifyServerPassword(uint16_t invokerId, const std::string& password);
  uint32_t verifyChannelPassword(uint16_t invokerId, uint64_t channelId, const std::string& password);
  // A message for a client identity, online or not: 1541 for a text over
  // 4096 or a subject over 200 code points (or not UTF-8), 512 for an
  // unknown receiver, 515 while it has more than 100 unread.
  uint32_t messageAdd(uint16_t invokerId, const std::string& receiverUniqueId, const std::string& subject,
                      const std::string& message);
  // The invoker's own messages only: 3072 when none was deleted, 1281 when
  // there is nothing to read or list.
  uint32_t messageDelete(uint16_t invokerId, uint64_t messageId);
  uint32_t messageGet(uint16_t invokerId, uint64_t messageId);
  uint32_t messageList(uint16_t invokerId);
  uint32_t messageUpdateFlag(uint16_t invokerId, uint64_t messageId, int32_t flag);
  // client_unread_messages of the entry: announced to its online clients,
  // else stored with its properties.
  uint32_t updateUnreadMessageCount(uint64_t databaseId);

  // --- complaints (records/complaint_operations.cpp) -----------------------
  // Only an online client can be complained about (512); a second complaint
  // of one complainer or one machine gives 1282. Reaching
  // virtualserver_complain_autoban_count bans the target's clients instead.
  uint32_t complainAdd(uint16_t invokerId, uint64_t targetDatabaseId, const std::string& message);
  // Target 0: all complaints. 1281 when there is none.
  uint32_t complainList(uint16_t invokerId, uint64_t targetDatabaseId);
  uint32_t complainDelete(uint16_t invokerId, uint64_t targetDatabaseId, uint64_t complainerDatabaseId);
  uint32_t complainDeleteAll(uint16_t invokerId, uint64_t targetDatabaseId);

  // --- client database entries (records/client_entry_operations.cpp) -------
  // 512 when no client of the id is online (the caller then edits the
  // stored properties).
  uint32_t clientDbEdit(uint16_t invokerId, uint64_t databaseId, ParameterParser& command);
  // Needs b_client_delete_dbproperties from a client invoker.
  uint32_t clientDbDelete(uint16_t invokerId, uint64_t databaseId);
  // The maintenance's removal of an entry not seen for long; true when it
  // was deleted.
  bool pruneClients(uint64_t databaseId);
  // Everything of one entry: refuses online clients (523) and the
  // "serveradmin" entry (516); deletes the avatar, permissions, temporary
  // passwords, API keys, rows and complaints. Callers hold the lock.
  uint32_t deleteClientEntry(uint64_t databaseId, const std::string& reason, bool log, uint16_t invokerId);
  // The avatar file of an identity ("<file base>/internal/avatar_<letters>")
  // and its virtual path; 1540 for a unique id without a letter form.
  uint32_t avatarFile(const std::string& uniqueId, std::string& virtualPath, std::string& fullPath) const;

  // A one-field reply that reaches a ServerQuery invoker only.
  void sendQueryReplyValue(uint16_t invokerId, std::string_view key, std::string_view value);
  // The address of a voice client's connection; empty without one.
  std::string peerAddressText(uint16_t clientId);

  // --- server and channel groups (server_groups.cpp, channel_groups.cpp) ----
  // Invoker 0 is the server: no checks, named 'server'(id:0) in log lines.
  // A client invoker must be online (512); every refused right is 2568.
  // Template and query groups live in the instance store. Each change logs
  // (virtualserver_log_permissions) and broadcasts the group list to the
  // voice clients; a ServerQuery invoker is answered the id of a new group.
  // The group list to one client (a reply; without the notify word for a
  // ServerQuery client) or, for 0, to every voice client. 512 for an unknown
  // client.
  uint32_t notifyServerGroupList(uint16_t clientId);
  uint32_t notifyChannelGroupList(uint16_t clientId);
  // Type 0 template, 1 regular, 2 query (server groups only; channel groups
  // refuse it with 1538). The name has 1..30 code points (1541), is UTF-8
  // (1540) and unique in its store (1282). A client's new group needs the
  // client's own modify and member powers.
  uint32_t serverGroupAdd(uint16_t invokerId, const std::string& name, int32_t type, uint64_t& groupId);
  uint32_t channelGroupAdd(uint16_t invokerId, const std::string& name, int32_t type, uint64_t& groupId);
  // Copies the source's permissions into a new group (target 0) or over an
  // existing one of the same type (else 1538), which keeps its name. The
  // target store is this server's id for regular groups, else 0.
  uint32_t serverGroupCopy(uint16_t invokerId, uint64_t sourceId, uint64_t targetId, int32_t type,
                           const std::string& name, uint64_t targetStoreId);
  uint32_t channelGroupCopy(uint16_t invokerId, uint64_t sourceId, uint64_t targetId, int32_t type,
                            const std::string& name, uint64_t targetStoreId);
  // 2567 for a group with members unless forced; 2564 for the default
  // groups, 2571 for the templates the instance uses. Online members of a
  // deleted channel group fall back to the default channel group.
  uint32_t serverGroupDel(uint16_t invokerId, uint64_t groupId, bool force);
  uint32_t channelGroupDel(uint16_t invokerId, uint64_t groupId, bool force);
  // 1282 also for the group's own name.
  uint32_t serverGroupRename(uint16_t invokerId, uint64_t groupId, const std::string& name);
  uint32_t channelGroupRename(uint16_t invokerId, uint64_t groupId, const std::string& name);
  // `name`, `sgid`, `cldbid` per group of the client entry (512 when
  // unknown) to the invoker.
  uint32_t serverGroupsByClientId(uint16_t invokerId, uint64_t clientDatabaseId);

  // --- group permissions (group_permissions.cpp) ------------------------------
  // Entries are applied in order; without `continueOnError` the first
  // failure ends the list. The result is the last failure, or 0. An entry
  // the group already holds unchanged (or a delete of one it lacks) is
  // skipped quietly.
  uint32_t serverGroupAddPerm(uint16_t invokerId, uint64_t groupId, const std::vector<PermissionEntry>& entries,
                              bool continueOnError);
  uint32_t serverGroupDelPerm(uint16_t invokerId, uint64_t groupId, const std::vector<uint32_t>& permissionIds,
                              bool continueOnError);
  uint32_t channelGroupAddPerm(uint16_t invokerId, uint64_t groupId, const std::vector<PermissionEntry>& entries,
                               bool continueOnError);
  uint32_t channelGroupDelPerm(uint16_t invokerId, uint64_t groupId, const std::vector<uint32_t>& permissionIds,
                               bool continueOnError);
  // The group's settings to the invoker, by name or number; 1281 for none.
  uint32_t serverGroupPermList(uint16_t invokerId, uint64_t groupId, bool byName);
  uint32_t channelGroupPermList(uint16_t invokerId, uint64_t groupId, bool byName);

  // --- server-group members (server_group_members.cpp) ------------------------
  // The listed client entries join (leave) one group, in order, with the
  // continue rule above; the clients that see a changed client are told.
  // Without `announce` nothing is sent and only client_servergroups moves.
  uint32_t serverGroupAddClient(uint16_t invokerId, uint64_t groupId, const std::vector<uint64_t>& databaseIds,
                                bool continueOnError, bool announce);
  uint32_t serverGroupDelClient(uint16_t invokerId, uint64_t groupId, const std::vector<uint64_t>& databaseIds,
                                bool continueOnError);
  // One client entry joins (leaves) the listed groups; one notification for
  // all changed groups.
  uint32_t clientAddServerGroup(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                bool continueOnError);
  uint32_t clientDelServerGroup(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                bool continueOnError);
  // `cldbid` (with names: nickname and unique id) per member to the invoker;
  // 2564 for the default server group, 512 for a member known nowhere.
  uint32_t serverGroupClientList(uint16_t invokerId, uint64_t groupId, bool withNames);

  // --- channel-group membership (channel_group_membership.cpp) --------------
  // Gives a client database id a channel group in one channel. Invoker 0 is
  // the server: no checks, and unless `storeForServer` only the entry the
  // id held in the channel is removed (the group then shows as inherited).
  // A client invoker needs the member remove power over the current group
  // and the add power over the new one, both in the target channel (2568).
  // 512 for an invoker that is not online, 768 for an unknown channel, 2560
  // for a group that is no channel group of this server.
  uint32_t setClientChannelGroup(uint16_t invokerId, uint64_t channelGroupId, uint64_t channelId,
                                 uint64_t clientDatabaseId, bool notify, bool storeForServer);
  // Shows the group to the online clients of the database id that the
  // change in `channelId` reaches (there or below, unless a channel on the
  // way ends inheritance) and, with `notify`, tells their channels' voice
  // subscribers. 512 for an invoker that is not online.
  uint32_t applyClientChannelGroup(uint16_t invokerId, uint64_t clientDatabaseId, uint64_t channelId,
                                   uint64_t channelGroupId, bool notify);
  // The stored channel-group memberships, each filter 0 meaning any: `cid`,
  // `cldbid`, `cgid` rows to the invoker (led by
  // notifychannelgroupclientlist for a voice client). 1281 when no row
  // matches or the asked channel has no entries; 512 for invoker 0.
  uint32_t channelGroupClientList(uint16_t invokerId, uint64_t channelId, uint64_t channelGroupId,
                                  uint64_t clientDatabaseId);

  // --- leaving (client_leave.cpp) --------------------------------------------
  // Deletes the empty temporary channels around `channelId` (0: all) whose
  // delete delay is over; 768 for an unknown channel.
  uint32_t removeEmptyChannel(uint64_t channelId);
  // The tick's sweep of emptied temporary channels: looks at no more than 50
  // of them per call, going on where the last call stopped, and deletes those
  // whose delete delay ran out by `nowMs` (monotonic milliseconds). Takes the
  // server lock only while it looks; each deletion takes it again.
  void removeExpiredEmptyChannels(uint64_t nowMs);
  // channel_forced_silence follows the number of clients in the channel.
  void updateForcedSilence(uint64_t channelId);

 private:
  // Makes the components (both constructors).
  void makeComponents();

  // The components; made by the constructors, never null.
  std::unique_ptr<ServerRecords> m_ServerRecords;

  std::unique_ptr<GroupOperations> m_GroupOperations;

  std::unique_ptr<PermissionOperations> m_PermissionOperations;

  std::unique_ptr<ChannelOperations> m_ChannelOperations;

  std::unique_ptr<ClientAdmission> m_ClientAdmission;

  std::unique_ptr<ActionGates> m_ActionGates;

  std::unique_ptr<ClientMoves> m_ClientMoves;

  std::unique_ptr<ClientOperations> m_ClientOperations;

  std::unique_ptr<ServerIntegrations> m_ServerIntegrations;

  std::unique_ptr<ServerSettings> m_ServerSettings;

  std::unique_ptr<ServerTraffic> m_ServerTraffic;

  std::unique_ptr<ServerFiles> m_ServerFiles;

  std::unique_ptr<ServerHousekeeping> m_ServerHousekeeping;

  // The parent lookup permission resolution walks a channel's ancestors with.
  PermissionManager::ParentLookup parentLookup();
  // Builds a hint tracker under the lock, lets `mark` queue pairs, flushes.
  template <typename Mark>
  void recomputeHints(Mark&& mark);

  // The table a flat permission operation works on and its owner.
  enum class FlatOwner { kChannel, kClient, kChannelClient };
  struct FlatTarget {
    FlatOwner owner;
    uint64_t channelId;
    uint64_t databaseId;
  };
  uint32_t flatAddPerm(uint16_t invokerId, const FlatTarget& target, const std::vector<PermissionItem>& entries,
                       bool continueOnError);
  uint32_t flatDelPerm(uint16_t invokerId, const FlatTarget& target, const std::vector<int32_t>& permissionIds);
  uint32_t flatPermList(uint16_t invokerId, const FlatTarget& target, bool byName);
  // 768 / 512 for a channel / client database id the server doesn't have.
  uint32_t checkFlatTarget(const FlatTarget& target, bool checkChannel);
  uint32_t checkFlatAuthority(const ClientPlace& invoker, const FlatTarget& target, bool adding);
  std::optional<PermissionItem> findFlatEntry(const FlatTarget& target, int32_t permissionId);
  // The log line of a change; a null value is a delete.
  std::string flatChangeLogText(const FlatTarget& target, uint16_t invokerId, int32_t permissionId,
                                const int32_t* value);
  // Recalculation, subscriptions, log line and channel properties after one
  // stored or deleted entry; a channel property edit's error.
  uint32_t afterFlatChange(const FlatTarget& target, uint16_t invokerId, int32_t permissionId, const int32_t* value);
  void refreshFlatHints(const FlatTarget& target);
  // 2568 with `permissionId` as the failed permission.
  uint32_t refuseWith(uint32_t permissionId);
  int32_t gatePermission(const ClientPlace& client, uint64_t channelId, const char* name);
  // An acting client of a records operation with the fields a ban or a
  // message names it by; invoker 0 is the server ("Server"). False when the
  // client is not online; a found client's idle time restarts.
  struct RecordInvoker {
    ClientPlace place;
    std::string nickname;
    std::string uniqueId;
  };
  bool findRecordInvoker(uint16_t clientId, RecordInvoker& out);
  // Shared steps of the group operations; callers hold the lock.
  // 2568 naming `name` as the failed permission.
  uint32_t refusePermission(const char* name);
  // 0 for invoker 0 or an online client (idle time reset when `touch`).
  uint32_t findGroupInvoker(uint16_t invokerId, bool touch, ClientPlace& invoker);
  // The query-group and template rights a group of that type asks for.
  uint32_t checkGroupTypeRights(const ClientPlace& invoker, int32_t type);
  bool reachesGroupPower(const ClientPlace& invoker, const char* power, int32_t needed);
  // INFO on "VirtualServer" when virtualserver_log_permissions is set.
  void logPermissionChange(const std::string& text);
  std::string groupListText(bool serverGroups, bool withWord);
  uint32_t sendGroupList(bool serverGroups, uint16_t clientId);
  int32_t groupPermissionValue(bool serverGroups, uint64_t groupId, const char* name);
  int32_t groupType(bool serverGroups, uint64_t groupId);  // -1 for an unknown group
  std::string groupName(bool serverGroups, uint64_t groupId);
  // Add and copy of either kind (group_creation.cpp).
  uint32_t groupAdd(uint16_t invokerId, bool serverGroups, const std::string& name, int32_t type, uint64_t& groupId);
  uint32_t groupCopy(uint16_t invokerId, bool serverGroups, uint64_t sourceId, uint64_t targetId, int32_t type,
                     const std::string& name, uint64_t targetStoreId);
  uint32_t groupRename(uint16_t invokerId, bool serverGroups, uint64_t groupId, const std::string& name);
  // Whether an action of one of the server's user integrations adds clients
  // to the group (such a group can't be deleted).
  bool serverGroupUsedByIntegration(uint64_t groupId) const;
  // 2568 naming b_virtualserver_modify_integrations unless the client has it.
  uint32_t checkIntegrationRight(const Client& client, uint64_t channelId);
  // notifyintegrationadd (with type and public key) or notifyintegrationdel
  // to the invoker, signed over the integration and the invoker's id bytes.
  void sendSignedIntegrationNotify(const char* name, uint16_t invokerId, uint64_t channelId,
                                   const std::string& integrationId, int32_t type, const std::string& identityId,
                                   bool withTypeAndKey, const std::string& returnCode);
  // A new group needs the modify and member powers its client creator has.
  void copyInvokerPowers(const ClientPlace& invoker, bool serverGroups, uint64_t groupId);
  uint32_t checkGroupModifyRights(const ClientPlace& invoker, bool serverGroups, uint64_t groupId);
  // Whether the clients' permissions follow from the group: the server's
  // default group, or another of its groups with members.
  bool groupReachesClients(bool serverGroups, uint64_t groupId);
  // What follows an applied permission list: the clients' permissions
  // computed again when the group reaches any, the group list again when a
  // listed attribute changed, the hints of the group's members when anything
  // changed.
  void finishGroupPermissionChange(bool serverGroups, uint64_t groupId, bool changed, bool listChanged);
  void switchGroupPermanence(bool serverGroups, uint64_t groupId, bool permanent);
  uint32_t groupAddPerm(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                        const std::vector<PermissionEntry>& entries, bool continueOnError);
  uint32_t groupDelPerm(uint16_t invokerId, bool serverGroups, uint64_t groupId,
                        const std::vector<uint32_t>& permissionIds, bool continueOnError);
  uint32_t groupPermList(uint16_t invokerId, bool serverGroups, uint64_t groupId, bool byName);
  uint32_t checkMemberPower(const ClientPlace& invoker, uint64_t groupId, bool adding);
  // Logs and tells the subscribers of the entry's online clients about the
  // changed groups, then refreshes what follows from them.
  void announceServerGroupMembership(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                     bool adding, bool announce);
  uint32_t changeServerGroupMembers(uint16_t invokerId, uint64_t groupId, const std::vector<uint64_t>& databaseIds,
                                    bool continueOnError, bool adding, bool announce);
  uint32_t changeClientServerGroups(uint16_t invokerId, uint64_t databaseId, const std::vector<uint64_t>& groupIds,
                                    bool continueOnError, bool adding);
  // Whether a channel-group change in `changedChannelId` reaches a client:
  // the client's channel is that channel, or below it with no channel on the way (its
  // own included) that ends inheritance. Callers hold the lock.
  bool channelGroupChangeReaches(const Channel* clientChannel, uint64_t changedChannelId);
  // The member remove power over the current group and the add power over
  // the new one in the channel; 2568 naming the missing power.
  uint32_t checkChannelGroupMemberPowers(const ClientPlace& invoker, uint64_t channelId, uint64_t currentGroup,
                                         uint64_t newGroup);
  // Deletes the temporary passwords that ended by `nowSeconds` (since 1970);
  // a row that can't be deleted is still dropped from the table.
  void removeEndedTemporaryPasswords(uint64_t nowSeconds);
  // Nickname and unique id of a client entry of this server, or of an
  // instance ServerQuery login; 512 when neither has the id.
  uint32_t creatorIdentity(uint64_t databaseId, std::string& nickname, std::string& uniqueId);
  // Whether i_client_ban_max_bantime of the invoker allows `time` (0:
  // permanent, which needs -1).
  bool banAllows(const RecordInvoker& invoker, uint64_t channelId, uint64_t time);
  // Makes and stores one ban with the invoker's fields, logs it and answers
  // its id; the construction or database error otherwise.
  uint32_t storeBan(const RecordInvoker& invoker, BanFields fields, uint32_t enforcements, const std::string& logReason,
                    uint64_t& banId);

  // hints_enabled as it was when the server was made.
  std::atomic<bool> m_HintsEnabled{false};
  const RevocationLists* m_RevocationLists = nullptr;
  UserIntegrationOperations* m_UserIntegrations = this;  // not owned
  // The manager's view of this server, then the manager (it goes first);
  // under the lock.
  std::unique_ptr<ServerIntegrationHost> m_IntegrationHost;
  std::unique_ptr<IntegrationManager> m_Integrations;
  IdentityProofClocks m_IdentityProofClocks;
  AntiFlood::Clock m_FloodClock;
  std::unique_ptr<PermissionManager> m_Permissions;
  std::unique_ptr<AntiFlood> m_AntiFlood;
  std::unique_ptr<ComplainMgr> m_Complaints;
  std::unique_ptr<BanManager> m_Bans;
  // Last runs of the periodic steps (monotonic ms); under the lock.
  int64_t m_BanExpiryLastRunMs = 0;
  int64_t m_PasswordExpiryLastRunMs = 0;
  int64_t m_IdleKickLastRunMs = 0;
  int64_t m_AntiFloodLastRunMs = 0;
  int64_t m_ComplaintPruneLastRunMs = 0;
  int64_t m_PacketLossLastRunMs = 0;
  std::unordered_map<std::string, TemporaryPassword> m_TemporaryPasswords;
  std::weak_ptr<VirtualServer> m_Self;
};

// Deleter of the shared reference made by VirtualServer::create.
void destroyVirtualServer(VirtualServer* server);
