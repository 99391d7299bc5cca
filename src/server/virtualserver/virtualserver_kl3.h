#pragma once
// A virtual server: the owner of its lifecycle (create, load, start, stop),
// its set-up checks, the persistence of its properties, its permission set,
// its flood counters and the command flood check the dispatcher calls, and
// "who is client N" (findClientPlace). Its operations live in components,
// one folder each under server/virtualserver/ (src/README.md lists them):
// the owner makes them with itself, hands each a reference to itself, and
// they use its lock, its properties and its shared helpers through its
// public accessors. A component reaches another through the owner's
// accessor (`m_Server.permissions()`). Only the integrations are a friend:
// they sign with the protocol private key, which stays off the public face.
//
// Threads: the permission manager, the flood counters and every component's
// state are guarded by the ServerLock; the components are made by the
// constructors and never replaced; the self reference is written once by
// create() before the object is shared.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ids/permission_ids.h"
#include "common/ids/result_code.h"
#include "identity/identity_proof_clocks.h"
#include "server/virtualserver/base/antiflood.h"
#include "server/virtualserver/base/virtualserverbase.h"

class PermissionManager;
struct ClientPlace;
struct PermissionItem;
struct RevocationLists;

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

class VirtualServer : public VirtualServerBase {
 public:
  // Signs integration answers with protocolPrivateKey(), which no other
  // part of the program is to reach.
  friend class ServerIntegrations;

  // A server with default properties, not to be initialised (tests of the
  // command layer and of delivery).
  VirtualServer(uint64_t serverId, boost::asio::io_context& io,
                AntiFlood::Clock floodClock = AntiFlood::steadyNanoseconds);
  VirtualServer(boost::asio::io_context& io, uint64_t serverId, const Variables& properties, ServerServices* manager,
                uint32_t voicePort, std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  ~VirtualServer() override;

  // A new server whose last reference stops and frees it (not on a UDP thread:
  // there `io`'s threads do); the packet handler (may be null) is owned from here on.
  static std::shared_ptr<VirtualServer> create(boost::asio::io_context& io, uint64_t serverId,
                                               const Variables& properties, ServerServices* manager, uint32_t voicePort,
                                               std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  // Empty once the last owner has let go (or for a server not made by create).
  std::shared_ptr<VirtualServer> getSharedSelf() const { return m_Self.lock(); }

  // Binds the port of a server loaded without it (status 3): takes the packet handler, status 2 on success.
  // ERROR_server_got_an_invalid_status_for_this_operation in any other status; a bind error leaves status 3 and no
  // packet handler.
  ResultCode start(std::unique_ptr<VirtualServerPacketHandler> packetHandler);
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
  // share stay loaded. ERROR_invalid_group_id when a default group is missing, or a database
  // code; the manager is replaced in every case.
  ResultCode loadPermissions(uint64_t guestQueryClientId);
  AntiFlood& antiFlood() { return *m_AntiFlood; }

  // --- identity proofs (admission checks them, integrations read the lists) --
  // The revocation lists proofs are checked against; null until set.
  const RevocationLists* revocationLists() const { return m_RevocationLists; }
  // The clocks proof checks read (empty: the system clocks).
  const IdentityProofClocks& identityProofClocks() const { return m_IdentityProofClocks; }
  // Set once by the manager when the server is made (and by tests).
  void setIdentityProofCheck(const RevocationLists* lists, IdentityProofClocks clocks) {
    m_RevocationLists = lists;
    m_IdentityProofClocks = std::move(clocks);
  }

  // The packet handler this server owns (null for a server without its port);
  // admission and identity checks find a client's connection through it.
  using VirtualServerBase::ownedPacketHandler;

  // Takes the anti-flood properties into the counters (after set-up or an
  // edit of the server).
  void applyAntiFloodSettings();

  // Charges a client command; the wait in milliseconds before the client may
  // send it, 0 to go on. Costs nothing for cost 0, unknown clients, query
  // clients and clients with b_client_ignore_antiflood.
  int64_t checkCommandFlood(uint16_t clientId, FloodCost cost);

  // --- shared helpers -----------------------------------------------------------
  // 'nickname'(id:<database id>) from the identity cache; 'server'(id:0)
  // for 0, '<invalid client>' for an id the cache does not know.
  std::string describeClientForLog(uint64_t databaseId);

  // Forwards to traffic().
  ResultCode appendFileTransferStatsById(uint16_t clientId, CommandBuilder& builder) override;

  // Sets the run state to "deploy running" (a snapshot replaces the server).
  void markDeployRunning();

  // Voice clients receive everything. ServerQuery clients receive direct
  // replies, never voice-only lines, and other kinds only when registered:
  // any entry for the text kinds, else one aimed at channel 0 or this channel.
  void wantsServerNotify(const OnlineClient& client, bool& veto, uint32_t notifyKind, uint64_t channelId)
      REQUIRES(serverMutex()) override;
  // Whether the client registered for the kind: for the text kinds any of
  // its entries, for the others one without a target or aimed at the
  // channel. False for kinds without a list.
  bool hasServerNotifyRegistration(uint32_t notifyKind, uint16_t clientId, uint64_t channelId);
  // The clients registered for the kind, each once, in registration order;
  // empty for kinds without a list.
  std::vector<uint16_t> notifyRegisteredClients(uint32_t notifyKind);

  // --- set-up (called by init) ------------------------------------------------
  // Runs queued statements, makes the file directories, loads the stored
  // properties (a server without rows keeps its creation port and takes this
  // machine's id) and the temporary passwords still valid under the server
  // key, and turns backslashes of the file base into '/'.
  ResultCode loadServerData() override;
  // Rebuilds the permission set and flood counters from the default groups
  // and loads the complaints and bans; ERROR_invalid_group_id when a default group is 0, or
  // the database error of the complaint load (a failed ban load is only
  // logged: the server runs with the bans read).
  ResultCode checkDefaultGroups(bool saveFirst) override;
  ResultCode updateAskForPrivilegeKey() override;
  // Forwards to files().
  ResultCode createFileTransferDirectories(uint64_t channelId) override;
  ResultCode storeNewChannel(uint64_t parentId, uint64_t& channelId) override;
  ResultCode deleteStoredChannel(uint64_t channelId) override;
  // The base's default channel, which needs a modify power of 50 for
  // changes of its permissions.
  ResultCode createDefaultChannel() override;
  // Re-derives virtualserver_unique_identifier from the identity key when it
  // was edited, and stores it.
  ResultCode checkUniqueIdentifier() override;
  void updateChannelPermissionProperties(ChannelTreeEntry& channel) override;
  // The database id of the ServerQuery guest client, made when missing.
  std::pair<uint64_t, ResultCode> ensureQueryGuestClient();

  // Forwards to channels().
  ResultCode canViewChannelDescription(uint16_t clientId, uint64_t channelId) override;

  // --- properties in the database ---------------------------------------------
  ResultCode saveServerProperties() override;
  // The property rows (ERROR_database_empty_result_set when there are none) and the counters, port,
  // autostart flag and machine id of the server's row.
  ResultCode loadServerProperties();

  // --- voice clients: admission (admission/) ----------------------------------
  // Forwards to admission().
  void onPacketHandlerAttached() override;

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
  // False when the client is not online.
  bool findClientPlace(uint16_t clientId, ClientPlace& out) REQUIRES(serverMutex());
  // Every online client of an identity: its voice clients, then its
  // ServerQuery sessions.
  std::vector<uint16_t> clientIdsOfIdentity(uint64_t databaseId) REQUIRES(serverMutex());

  // A voice client of the tree or a ServerQuery session.
  bool isClientOnline(uint16_t clientId) REQUIRES(serverMutex()) {
    return getClient(clientId) != nullptr ||
           (chanClients() != nullptr && chanClients()->getClient(clientId) != nullptr);
  }
  // The nickname of an online client (voice or query); empty when unknown.
  std::string clientNickname(uint16_t clientId) REQUIRES(serverMutex());
  // Resets the client's idle time; nothing for an unknown client.
  void touchClient(uint16_t clientId) REQUIRES(serverMutex());

  // --- who sits in a channel, telling everyone (shared/channel_audiences.cpp)
  // ServerQuery sessions sitting in the channel itself.
  std::vector<uint16_t> querySessionsIn(uint64_t channelId) REQUIRES(serverMutex());
  // How many sit in each channel, counted in one walk of the online table:
  // for lists of every channel, which would walk it once per channel.
  std::unordered_map<uint64_t, uint32_t> querySessionCounts() REQUIRES(serverMutex());
  // Every online client: ServerQuery sessions, then the tree's voice clients.
  std::vector<uint16_t> allClientIds() REQUIRES(serverMutex());
  // The builder's text to every online client with the notify kind, for
  // the channel it is about.
  void notifyEveryone(const CommandBuilder& builder, uint32_t notifyKind, uint64_t channelId);

  // --- action gates (gates/) -------------------------------------------------
  // The base's gates, answered by gates().
  ResultCode canViewConnectionInfo(ServerLock& lock, uint16_t clientId) REQUIRES(serverMutex()) override;
  bool isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId) REQUIRES(serverMutex()) override;
  std::pair<int32_t, int32_t> getNeededWhisperPower(ServerLock& lock, uint16_t clientId)
      REQUIRES(serverMutex()) override;

  // Forwards to traffic().
  ResultCode appendServerFileTransferStats(CommandBuilder& builder) override;

  // The channel permission the server's default channel is made with
  // (i_channel_needed_permission_modify_power 50); a permission reset gives
  // it back.
  static PermissionItem defaultChannelRule();

  // The value of `permission` for the client in the channel, as the
  // action gates compare it with a needed power.
  int32_t gatePermission(const ClientPlace& client, uint64_t channelId, PermissionId permission);
  // The needed power `permission` set on the channel itself (0 when unset). It is
  // the channel's own guard: a client whose skip leaves channel permissions
  // out of its own values must not read it away.
  int32_t channelNeededPower(uint64_t channelId, PermissionId permission);
  // The parent lookup permission resolution walks a channel's ancestors with
  // (a PermissionManager::ParentLookup).
  std::function<uint64_t(uint64_t channelId)> parentLookup() REQUIRES(serverMutex());

  // --- the permission log (shared by the components and the record
  // operations; callers hold the lock) ------------------------------------------
  // INFO on "VirtualServer" when virtualserver_log_permissions is set.
  void logPermissionChange(const std::string& text);

  // --- replies and addresses --------------------------------------------------
  // A one-field reply that reaches a ServerQuery invoker only.
  void sendQueryReplyValue(uint16_t invokerId, std::string_view key, std::string_view value) REQUIRES(serverMutex());
  // The address of a voice client's connection; empty without one.
  std::string peerAddressText(uint16_t clientId);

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

  const RevocationLists* m_RevocationLists = nullptr;
  IdentityProofClocks m_IdentityProofClocks;
  AntiFlood::Clock m_FloodClock;
  std::unique_ptr<PermissionManager> m_Permissions;
  std::unique_ptr<AntiFlood> m_AntiFlood;
  std::weak_ptr<VirtualServer> m_Self;
};
