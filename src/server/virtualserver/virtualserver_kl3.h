#pragma once
// A virtual server with its operations: its lifecycle (create, load, start,
// stop), its set-up checks, the persistence of its properties, its
// permission set, its flood counters and the command flood check the
// dispatcher calls.
//
// Threads: the permission manager and the flood counters are guarded by the
// ServerLock; the self reference is written once by create() before the
// object is shared.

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
#include "server/virtualserver/virtualserverbase.h"

class ClientVersionVerifier;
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

class VirtualServer : public VirtualServerBase {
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
                ServerServices* manager, uint32_t voicePort,
                std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  ~VirtualServer() override;

  // A new server held by a shared reference whose release stops it first;
  // the packet handler (may be null) is owned from here on.
  static std::shared_ptr<VirtualServer> create(boost::asio::io_context& io, uint64_t serverId,
                                               const Variables& properties, ServerServices* manager,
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
  // Forwards to files().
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

  // Forwards to channels().
  uint32_t canViewChannelDescription(uint16_t clientId, uint64_t channelId) override;

  // --- properties in the database ---------------------------------------------
  uint32_t saveServerProperties() override;
  // The property rows (1281 when there are none) and the counters, port,
  // autostart flag and machine id of the server's row.
  uint32_t loadServerProperties();

  // --- voice clients: admission (client_admission.cpp) -----------------------
  // The verifier of signed client versions (the manager's); the process
  // default until one is set.
  void setClientVersionVerifier(ClientVersionVerifier* verifier) { m_VersionVerifier = verifier; }
  // The revocation lists (the manager's) and clocks identity proofs are
  // checked with; without lists no proof holds and clients join without an
  // identity id.
  void setIdentityProofCheck(const RevocationLists* lists, IdentityProofClocks clocks = {}) {
    m_RevocationLists = lists;
    m_IdentityProofClocks = std::move(clocks);
  }
  // Hands clientinit of the server's own packet handler to runClientInit on
  // the strand; called whenever a packet handler is attached.
  void onPacketHandlerAttached() override;
  // Admission under the lock: (failed permission id, error code). 4 means
  // the client was sent its error already.
  std::pair<uint32_t, uint32_t> runClientInit(const std::shared_ptr<Connection>& connection,
                                              ParameterParser& command, uint16_t packetId, int32_t generation);
  uint32_t clientInit(const std::shared_ptr<Connection>& connection, ParameterParser& command, uint16_t packetId,
                      int32_t generation);
  // Version signature, nickname, parameters, minimum versions and identity
  // level of a clientinit; `build` is the client's build number.
  uint32_t validateClientInit(Variables& properties, const PeerEndpoint& endpoint, Connection& connection,
                              uint64_t& build);
  // `error` (id, msg, extra_msg when given, reason_no_myklid) to an endpoint
  // that may have no client id yet; the connection closes after it.
  void sendErrorToClient(uint32_t error, const PeerEndpoint& endpoint, std::string_view extraText,
                         bool noIdentityReason);
  // The nickname, or it followed by the lowest number no client uses.
  std::string makeUniqueNickname(const std::string& nickname);

  // The join questions, in the order admission asks them; callers hold the
  // lock. 4: the client was sent its error.
  uint32_t addFloodPoints(const std::string& address);
  uint32_t checkServerSlots(Client& client, const PeerEndpoint& endpoint);
  // Bans (first match in id order) and address flood, then the join token.
  uint32_t checkClientJoin(Client& client, Variables& properties, const PeerEndpoint& endpoint,
                           ParameterParser& command, const std::string& address, const std::string& myKorvalinkId,
                           bool& skipPassword);
  uint32_t checkJoinPasswords(Variables& properties, const std::string& address);
  uint32_t applyDefaultChannel(Client& client, const Variables& properties, bool& moved);
  uint32_t canJoinChannel(Client& client, uint64_t channelId, bool& passwordNeeded, bool& denied,
                          bool& ignoreLimits);
  uint32_t checkChannelPassword(uint64_t channelId, const std::string& clientHashedPassword);
  uint32_t checkClones(Client& client, const PeerEndpoint& endpoint, const std::string& address);
  // A connected client's address changed: a ban matching the new address
  // (unless the client may ignore bans) disconnects it with reason 6. 0: it
  // stays; 4: disconnected; 512 for an unknown client.
  uint32_t banAndDisconnectClient(uint16_t clientId, const PeerEndpoint& newAddress);
  // Frees the reserved slot a leaving voice client held.
  void releaseReservedSlot(const Client& client);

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

  // A voice client of the tree or a ServerQuery session; callers hold the lock.
  bool isClientOnline(uint16_t clientId) {
    return getClient(clientId) != nullptr || (chanClients() != nullptr && chanClients()->getClient(clientId) != nullptr);
  }
  // The nickname of an online client (voice or query); empty when unknown.
  std::string clientNickname(uint16_t clientId);
  // Resets the client's idle time; nothing for an unknown client.
  void touchClient(uint16_t clientId);

  // --- moves (client_move.cpp) ---------------------------------
  // Moves the listed clients (none: the invoker itself; invoker 0 is the
  // server) into a channel. Each is checked first (512, 768, the move gate,
  // the channel password (781), the channel's limits); without
  // `continueOnError` the first failure is returned and nothing moves.
  // Reason 0 picks 1 with the invoker fields for clients named by the
  // invoker, else 0 (a client moving itself); another reason id goes out
  // with `extraText` as given. A ServerQuery invoker's password is typed
  // text and hashed the way voice clients send it.
  uint32_t clientMove(uint16_t invokerId, uint64_t targetChannelId, const std::string& password,
                      const std::vector<uint16_t>& clientIds, uint16_t reasonId, const std::string& extraText,
                      bool force, bool continueOnError);
  // What follows a move for each moved client (id, the channel it left):
  // talk power and the like and its channel properties for the new channel
  // (refreshClientChannelProperties), a fresh list line, and the
  // subscription of the channel it left kept only while its subscribe power
  // there reaches the needed power and its subscription limit allows.
  uint32_t recheckMovedClientSubscriptions(const std::vector<std::pair<uint16_t, uint64_t>>& movedFrom);

  // --- kicks (client_kicks.cpp) ---------------------------------
  // Channel kicks move the targets to the default channel (reason 4),
  // server kicks disconnect them (reason 5; 516 for a ServerQuery target).
  // The reason is cleaned as display text and cut to 80 code points (the
  // server's own server kicks keep it whole). Without `continueOnError` the
  // first failing target ends the kick with its error; with it the kick goes
  // through the list and returns 0.
  uint32_t kickFromChannel(uint16_t invokerId, const std::vector<uint16_t>& targetIds, const std::string& reason,
                           bool continueOnError);
  uint32_t kickFromServer(uint16_t invokerId, const std::vector<uint16_t>& targetIds, const std::string& reason,
                          bool continueOnError);

  // --- who sits in a channel, telling everyone (channel_helpers.cpp) --------
  // ServerQuery sessions sitting in the channel itself; callers hold the lock.
  std::vector<uint16_t> querySessionsIn(uint64_t channelId);
  // Every online client: ServerQuery sessions, then the tree's voice clients.
  std::vector<uint16_t> allClientIds();
  // The builder's text to every online client with the notify kind, for
  // the channel it is about.
  void notifyEveryone(const CommandBuilder& builder, uint32_t notifyKind, uint64_t channelId);


  // --- action gates (action_gates.cpp) ---------------------------------------
  // Whether an acting client (invoker id 0: the server itself) may kick,
  // move, write, look or subscribe: 0 or the refusing code. The gates only
  // read, under the lock the caller holds. They resolve permissions in a
  // fixed order and stop at the first refusal, so the permission resolved
  // last is the one a 2568 reports. An id that names no client gives 512,
  // a channel id that names no channel 768.
  uint32_t canKickFromChannel(ServerLock& lock, uint16_t invokerId, const std::vector<uint16_t>& targetIds);
  uint32_t canKickFromServer(ServerLock& lock, uint16_t invokerId, const std::vector<uint16_t>& targetIds);
  // An empty list: the invoker moves itself. A forced move skips the move
  // powers and the join rules. `mayIgnoreMaxClients` is always set;
  // `passwordRequired` is cleared when the invoker may skip the password.
  uint32_t canMoveClient(ServerLock& lock, uint16_t invokerId, uint64_t destinationId,
                         const std::vector<uint16_t>& clientIds, bool forced, bool& mayIgnoreMaxClients,
                         bool& passwordRequired);
  // A new parent of 0 moves the channel to the top level.
  uint32_t canMoveChannel(ServerLock& lock, uint16_t invokerId, uint64_t channelId, uint64_t newParentId);
  // Text message modes 1 (to a client), 2 (to a channel), 3 (to the server);
  // 1538 for any other mode.
  uint32_t canSendPrivateMessage(ServerLock& lock, uint16_t invokerId, uint32_t targetMode, uint16_t targetClientId,
                                 uint64_t targetChannelId);
  uint32_t canViewConnectionInfo(ServerLock& lock, uint16_t clientId) override;
  // A client sees its own address; others' with b_client_remoteaddress_view.
  uint32_t isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId, bool& visible) override;
  uint32_t canSubscribeChannel(ServerLock& lock, uint16_t clientId, uint64_t channelId);
  // (needed whisper power, whisper power) of an online client, (0, 0) for
  // an unknown one. Leaves the permission a 2568 reports as it was.
  std::pair<int32_t, int32_t> getNeededWhisperPower(ServerLock& lock, uint16_t clientId) override;

  // Forwards to traffic().
  uint32_t appendServerFileTransferStats(CommandBuilder& builder) override;


  // A one-field reply that reaches a ServerQuery invoker only.
  void sendQueryReplyValue(uint16_t invokerId, std::string_view key, std::string_view value);
  // The address of a voice client's connection; empty without one.
  std::string peerAddressText(uint16_t clientId);

  // --- leaving (client_leave.cpp) --------------------------------------------
  // Takes a voice client off the server and tells everyone who saw it; the
  // channel it left is cleaned up. `reasonFields` are escaped name=value
  // pairs for the leave line. 512 for an unknown client.
  uint32_t clientDisconnect(uint16_t reasonId, const std::string& reasonFields, uint16_t clientId,
                            bool noIdentity, bool skipSelf);
  // Disconnects the newest voice clients above a lowered maximum.
  uint32_t enforceMaxClients(uint32_t maxClients, uint16_t invokerId = 0);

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
  // 2568 with `permissionId` as the failed permission.
  uint32_t refuseWith(uint32_t permissionId);
  int32_t gatePermission(const ClientPlace& client, uint64_t channelId, const char* name);
  // Shared steps of the permission-changing operations; callers hold the lock.
  // 2568 naming `name` as the failed permission.
  uint32_t refusePermission(const char* name);
  // INFO on "VirtualServer" when virtualserver_log_permissions is set.
  void logPermissionChange(const std::string& text);
  uint32_t checkKickPowers(uint16_t invokerId, const std::vector<uint16_t>& targetIds, const char* powerName,
                           const char* neededName);

  ClientVersionVerifier* m_VersionVerifier = nullptr;
  const RevocationLists* m_RevocationLists = nullptr;
  IdentityProofClocks m_IdentityProofClocks;
  // Database ids of voice clients holding a reserved slot; under the lock.
  std::set<uint64_t> m_ReservedSlots;
  AntiFlood::Clock m_FloodClock;
  std::unique_ptr<PermissionManager> m_Permissions;
  std::unique_ptr<AntiFlood> m_AntiFlood;
  std::weak_ptr<VirtualServer> m_Self;
};

// Deleter of the shared reference made by VirtualServer::create.
void destroyVirtualServer(VirtualServer* server);
