#pragma once
// The core of one virtual server: its properties, its strand, its lock, the
// voice snapshot, command delivery, the talk step, and its lifecycle: init
// (stored properties, keys, channel tree, voice port), start and stop.
//
// Online clients live either in the channel tree (ChanClients, built by
// init) or, for code that has not moved to the tree yet, in a small table
// (id -> database id, unique id, channel, kind, transmission, voice
// properties); lookups for delivery and the voice snapshot try the table,
// then the tree. Channel records of the voice snapshot come from the tree.
//
// Threads: all state below is guarded by the ServerLock (the members marked
// GUARDED_BY, the functions marked REQUIRES its serverMutex()) unless its
// comment says otherwise; the strand decides which commands run, one at a
// time. The voice snapshot and the talk times are read and written by the
// voice path without the ServerLock; the forced-silence threshold is atomic
// for the whisper path. init and stop run on the manager's thread that loads
// or stops the server, taking the lock around each step. What the server
// sends to clients and tells the host leaves after the lock is let go
// (callAfterRelease).
//
// Lock order and why the lock is recursive: server_lock.h.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/fair_turns.h"
#include "common/net/command_reply.h"
#include "common/chanclients/chanclients.h"
#include "common/ids/result_code.h"
#include "common/variables/variables.h"
#include "server/host/host_interface.h"
#include "server/virtualserver/base/command_packets.h"
#include "server/virtualserver/base/init_flags.h"
#include "server/virtualserver/base/online_client.h"
#include "server/net/packet_handler.h"
#include "server/virtualserver/base/server_lock.h"
#include "server/virtualserver/base/server_notify.h"
#include "server/virtualserver/voice/talk_times.h"
#include "server/virtualserver/voice/voice_snapshot.h"
#include "thread/published_pointer.h"

class CommandBuilder;
class DecodeManager;
class IncomingPacket;
class KeyManager;
class TreeStorage;
class ServerServices;
class OutgoingPacket;
class TransmissionReceiveBase;

class VirtualServerBase : public Variables,
                          public CommandPackets,
                          public std::enable_shared_from_this<VirtualServerBase> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
  using SpeakerRecord = voice::SpeakerRecord;
  using ListenerRecord = voice::ListenerRecord;
  using ChannelRecord = voice::ChannelRecord;
  using VoiceSnapshot = voice::VoiceSnapshot;

  using OnlineClient = ::OnlineClient;

  // The server's lock (server_lock.h), named as it always was.
  using ServerLock = ::ServerLock;
  // What the analysis knows as the server's lock.
  ServerMutex& serverMutex() const RETURN_CAPABILITY(m_Mutex) { return m_Mutex; }

  // A server with default properties and no packet handler or services (for
  // code that only needs the lock, the tree and delivery).
  VirtualServerBase(uint64_t serverId, boost::asio::io_context& io);
  // A server to be initialised: `properties` are the initial virtualserver_
  // values, the packet handler (may be null) is owned from here on (shared
  // with the commands that came through it), the host's services (may be
  // null) outlive the server.
  VirtualServerBase(boost::asio::io_context& io, uint64_t serverId, const Variables& properties,
                    ServerServices* manager, uint32_t voicePort,
                    std::unique_ptr<VirtualServerPacketHandler> packetHandler);
  ~VirtualServerBase() override;

  uint64_t getServerID() const { return m_ServerId; }
  Strand& strand() { return m_Strand; }
  // The commands waiting for the strand, in the order their turns come
  // (shared: a command's step on the strand may outlive the server).
  const std::shared_ptr<FairTurns>& commandTurns() const { return m_CommandTurns; }
  uint32_t voicePort() const { return m_VoicePort; }
  // What the hosting process offers; null for a server made without one.
  ServerServices* manager() const { return m_Manager; }

  // The receive side of the server's own UDP packet handler (voice clients
  // come through it); none before one is attached and once the server has
  // let go of it. Takes no lock.
  TransmissionReceiveBase* getPacketHandler();
  void setPacketHandler(TransmissionReceiveBase* handler);
  // Whether `receive` is the server's packet handler now. Takes no lock.
  bool hearsThrough(const TransmissionReceiveBase& receive) { return getPacketHandler() == &receive; }

  // --- lifecycle ------------------------------------------------------------
  // Loads the stored server, brings up keys, default groups and the channel
  // tree (the default channel when none is flagged), the file directories,
  // and binds the voice port (status 2) or, for a virtual start, only marks
  // the server loaded (status 3). Passwords in `properties` and the channel
  // list are in plain text, client-hashed (`passwordsHashed`) or already
  // stored (`passwordsStoredForm`). A failed bind other than "port in use"
  // ends the process with `fatalBindFailure`. Returns the first error.
  // The channel list is taken over (a caller that keeps it passes a copy).
  ResultCode init(KL3ChannelCreationParamsList channels, const VirtualServerInitFlags& flags);
  // Creates or loads the identity and protocol key pairs and hands the
  // packet handler the identity key. ERROR_invalid_parameter for a stored key that is not one.
  ResultCode setupServerKeys(const std::string& keyText);
  // The key rules of a start, on a property set: a stored identity key pair
  // and protocol key pair must be readable (ERROR_invalid_parameter, `failed` names the
  // property). Empty ones pass: a start makes new ones.
  static ResultCode checkKeyProperties(const Variables& properties, uint64_t* failed = nullptr);
  void attachPacketHandler();
  // Called by attachPacketHandler once the handler has the identity.
  virtual void onPacketHandlerAttached() {}
  // Makes "Default Channel"; ERROR_virtual_server_got_a_critical_error when it cannot be stored or created.
  virtual ResultCode createDefaultChannel();
  // Binds the voice port: 0, ERROR_unable_to_bind_network_port or ERROR_port_already_in_use ("port already in use"); a
  // failure logs the configured addresses and leaves nothing bound. Called without the ServerLock, on the thread that
  // starts the server.
  ResultCode startListening();
  ResultCode bindAddresses();
  // Tells every client the server goes down, ends their sessions on it
  // (query sessions return to the instance), waits up to 2 s for the
  // connections, detaches the packet handler and frees the tree and keys.
  // Sets the stop status at the end. Runs once; later calls do nothing.
  virtual void stop();
  // Status the server takes after stop (0: the status entry goes) and the
  // reason sent to clients (empty: "Server Shutdown!"). Set before stop.
  void setStopStatus(int32_t status) { m_StopStatus = status; }
  void setStopMessage(std::string message) { m_StopMessage = std::move(message); }
  // How stop waits between its checks of the open connections; tests pass
  // one that returns at once.
  using PauseFunction = std::function<void(std::chrono::milliseconds)>;
  void setPauseFunction(PauseFunction pause) { m_Pause = std::move(pause); }

  // Applies virtualserver_codec_encryption_mode to every channel.
  void applyCodecEncryptionMode();
  // How a password arrives in a property set, and what an empty one leaves.
  struct PasswordForm {
    bool prehashed = false;       // client-hashed already
    bool stored = false;          // in stored form already: only the flag follows it
    bool clearWhenEmpty = false;  // no password is kept as empty text, not as the hash of nothing
  };
  // Brings virtualserver_password of `set` into its stored form and sets
  // virtualserver_flag_password; only when the password is marked changed.
  void applyServerPassword(Variables& set, const PasswordForm& form);
  // The same for channel_password and channel_flag_password of a channel set.
  void applyChannelPassword(Variables& set, const PasswordForm& form);
  // Makes each channel's file directory (keeping one that exists) and
  // stores its path in channel_filepath. Always 0; failures are logged.
  void createChannelFileDirectories(const std::vector<uint64_t>& channelIds);
  // The file base + "/channel_" + id.
  std::string getChannelStorageDirectory(uint64_t channelId) const;
  // Deletes channels left from a previous run flagged semi-permanent.
  void deleteSemiPermanentChannels();

  // --- channel list and client views (voice clients of the tree) ----------
  // The initial channel list of an admitted client: its channel's path (top
  // down, " es=" on empty channels), the clients of its channel, the other
  // channels four per packet, then channellistfinished. ERROR_invalid_clientid for an unknown
  // client.
  ResultCode sendChannelList(uint16_t clientId);
  // notifycliententerview of the channel's clients; nothing for an empty
  // channel. ERROR_invalid_channelid / ERROR_invalid_clientid for an unknown channel / client.
  ResultCode sendChannelClientList(uint64_t channelId, uint16_t clientId);
  // channelgetdescription: ERROR_invalid_clientid, the permission check's error, ERROR_invalid_channelid, or 0
  // after the description was sent.
  ResultCode channelGetDescription(uint16_t clientId, uint64_t channelId);
  // 0 when the client may read the channel's description, else ERROR_insufficient_client_permissions.
  virtual ResultCode canViewChannelDescription(uint16_t clientId, uint64_t channelId) = 0;

  // The channel tree; null before init and after stop.
  ChanClients* chanClients() REQUIRES(m_Mutex) { return m_ChanClients.get(); }
  // The identity key; null before init and after stop.
  KeyManager* serverKeys() { return m_ServerKeys.get(); }
  int64_t startTime() const { return m_StartTime; }
  uint32_t forcedSilenceThreshold() const { return m_ForcedSilenceThreshold.load(); }
  // Publishes a new threshold to the whisper path.
  void setForcedSilenceThreshold(uint32_t threshold) { m_ForcedSilenceThreshold.store(threshold); }

  // Online clients.
  void addClient(uint16_t clientId, OnlineClient client) REQUIRES(m_Mutex);
  void removeClient(uint16_t clientId) REQUIRES(m_Mutex);
  const OnlineClient* getClient(uint16_t clientId) const REQUIRES(m_Mutex);
  OnlineClient* getClient(uint16_t clientId) REQUIRES(m_Mutex);
  // Ids of the online clients, ascending.
  std::vector<uint16_t> onlineClientIds() const REQUIRES(m_Mutex) {
    std::vector<uint16_t> ids;
    ids.reserve(m_Clients.size());
    for (const auto& entry : m_Clients) ids.push_back(entry.first);
    return ids;
  }
  // The online clients by id, for walks that read every entry once.
  const std::map<uint16_t, OnlineClient>& onlineClientTable() const REQUIRES(m_Mutex) { return m_Clients; }
  // ServerQuery sessions among the online clients.
  uint32_t onlineQueryClientCount() const REQUIRES(m_Mutex) {
    uint32_t count = 0;
    for (const auto& entry : m_Clients) count += entry.second.isQuery ? 1 : 0;
    return count;
  }

  // Nesting depth of the lock, for the owning thread's checks (tests).
  int64_t lockDepth() const NO_THREAD_SAFETY_ANALYSIS { return m_LockDepth; }

  // --- call-outs (callouts.cpp) -----------------------------------------------
  // Queues a call of the host (or of anything that must not run under the
  // lock) for after the outermost release; see server_lock.h for the order.
  void callAfterRelease(std::function<void()> call) REQUIRES(m_Mutex);
  // Queues a command packet for the transport the same way.
  void sendAfterRelease(TransmissionReceiveBase* transmission, std::unique_ptr<OutgoingPacket> packet)
      REQUIRES(m_Mutex);
  // Takes a voice client out of the channel tree; its transport lets go of
  // its connection after the release, behind what was queued for it (the
  // last lines it is sent), not at once.
  void deleteTreeClient(uint16_t clientId) REQUIRES(m_Mutex);

  // --- voice snapshot ---------------------------------------------------
  // Marks take the lock themselves (nested); markChannelIdsChanged expects
  // the caller to hold it. The next outermost release folds them in.
  void markClientChanged(uint16_t clientId);
  void markClientsChanged(const std::vector<uint16_t>& clientIds);
  void markChannelChanged(uint64_t channelId);
  void markChannelIdsChanged(const std::vector<uint64_t>& channelIds) REQUIRES(m_Mutex);
  // The current snapshot; lock-free, for the voice path.
  std::shared_ptr<const VoiceSnapshot> voiceSnapshot() const { return m_VoiceSnapshot.load(); }

  // --- voice and whisper forwarding (voice/client_voice.cpp) -----------------
  // Forward a received packet from the current snapshot, on the receiving
  // thread and without the lock; the caller keeps the packet. Voice goes to
  // the listeners of the talker's channel, a whisper to the targets it names
  // (or an error back to the talker, about once per 16 frames).
  void routeVoicePacket(const IncomingPacket& packet);
  void routeWhisperPacket(const IncomingPacket& packet);
  // The host's voice decoder, which receives a copy of every forwarded voice
  // and whisper packet; null (the default) copies nothing.
  void setVoiceCopySink(std::shared_ptr<DecodeManager> sink);

  // --- talk state ---------------------------------------------------------
  // Notes a voice or whisper packet of the client at the monotonic time now;
  // lock-free, for the voice path.
  void noteTalkTime(uint16_t clientId);
  void noteTalkTime(uint16_t clientId, int64_t nowMs);
  // The tick's talk step: a client talks from the first step after its first
  // voice packet until the first step at which its last one is 300 ms old.
  void updateTalkStatus(int64_t nowMs);
  // Sets client_flag_talking and tells the host's talk hooks on a change
  // (after the lock is let go).
  void setClientTalking(uint16_t clientId, bool talking);

  // --- status and log names -----------------------------------------------
  // Uptime and the online counts of clients, channels and query clients.
  void updateServerStatusVariables();
  // servergetvariables: the status and the other variable properties as
  // notifyserverupdated; ERROR_invalid_clientid for an unknown client.
  ResultCode sendServerVariables(uint16_t clientId);
  // A client in log lines: 'nickname'(id:<database id>), 'server'(id:0)
  // without one. A channel: 'name'(id:<id>), '<error>'(id:<error>) without.
  std::string clientLogName(const Client* client);
  std::string clientLogName(uint16_t clientId);
  std::string channelLogName(const Channel* channel);
  std::string getChannelName(uint64_t channelId);

  // --- connection information ---------------------------------------------
  // Sends notifyconnectioninfo about the client to everyone who asked for
  // it (with addresses to those allowed to see them) and drops the requests.
  // ERROR_invalid_clientid for an unknown client.
  ResultCode deliverConnectionInfo(uint16_t clientId);
  // getconnectioninfo: notifyconnectioninfo about `targetId` to the
  // requester (addresses when it may see them). With `fresh` (another
  // client) and figures older than 700 ms the target is asked for new ones
  // (notifyconnectioninforequest), which deliverConnectionInfo forwards.
  // ERROR_invalid_clientid for an unknown requester or target, ERROR_invalid_client_type for a ServerQuery target.
  ResultCode requestConnectionInfo(uint16_t requesterId, uint16_t targetId, bool fresh);
  // client_idle_time = now - the client's last activity; ERROR_invalid_clientid when unknown.
  ResultCode updateClientIdleTime(uint16_t clientId);
  // clientgetvariables: notifyclientupdated with the target's properties
  // sent on request, to a voice client subscribed to the target's channel;
  // ERROR_invalid_clientid otherwise (unknown requester or target, channel not subscribed).
  ResultCode sendClientVariables(uint16_t requesterId, uint16_t targetId);
  // The file-transfer figures of a client's connection information.
  virtual ResultCode appendFileTransferStatsById(uint16_t clientId, CommandBuilder& builder) = 0;
  // Whether `viewerId` may see the address of `viewedId`.
  virtual bool isRemoteAddressVisible(ServerLock& lock, uint16_t viewerId, uint16_t viewedId) REQUIRES(m_Mutex) = 0;
  // (needed whisper power, whisper power) of a client, stored with it in
  // the voice snapshot; (0, 0) while no permissions are known.
  virtual std::pair<int32_t, int32_t> getNeededWhisperPower(ServerLock&, uint16_t) REQUIRES(m_Mutex) { return {0, 0}; }

  // --- server connection information (server_connection_info.cpp)
  // serverrequestconnectioninfo: the server's traffic figures to the client
  // (notifyserverconnectioninfo for a voice client, the fields alone for a
  // ServerQuery client). ERROR_invalid_clientid for an unknown client or id 0, or the refusal
  // of the view check.
  ResultCode sendServerConnectionInfo(uint16_t clientId);
  // 0 when the client may see the server's connection information.
  virtual ResultCode canViewConnectionInfo(ServerLock& lock, uint16_t clientId) REQUIRES(m_Mutex) = 0;
  // The server's file-transfer figures of that report.
  virtual ResultCode appendServerFileTransferStats(CommandBuilder& builder) = 0;

  // --- properties ---------------------------------------------------------
  // Raises properties stored below what current clients need; once, while
  // the server is initialised.
  void enforcePropertyMinimums();
  // The stored form of server, channel and temporary passwords: bound to
  // this server's key pair, so equal passwords differ between servers.
  std::string hashWithServerKey(std::string_view text);

  // --- command delivery ---------------------------------------------------
  // Hands the packet to the transport of the client it is addressed to,
  // unless the client is gone or a ServerQuery client did not ask for this
  // kind. The packet leaves after the outermost release of the lock; a
  // ServerQuery session gets its line as text, addressed to `connectionId`
  // when that is set, else to whichever session holds the client then.
  void sendCommandToClient(std::unique_ptr<OutgoingPacket> packet, uint32_t notifyKind, uint64_t channelId,
                           uint64_t connectionId = 0);
  // The result of a command answered after its handler returned (a file
  // transfer that started), typed, to the client's transport; behind what
  // was sent to the client before, after the outermost release.
  void sendCommandResultToClient(uint16_t clientId, CommandReply reply);
  // The same command to each of `clientIds` but `except`, as
  // sendCommandToClient would send it to each: the line is built once and
  // copied, so a notification to every client present costs one build.
  void sendCommandToClients(const CommandBuilder& builder, const std::vector<uint16_t>& clientIds, uint32_t notifyKind,
                            uint64_t channelId, uint16_t except = 0);
  // Low-priority commands never reach ServerQuery clients.
  void sendCommandLowToClient(std::unique_ptr<OutgoingPacket> packet);

  // The invoker fields of a notification (invokerid, invokername and, for an
  // online client, invokeruid); replaces `out` and returns it.
  std::string addInvokerFields(std::string& out, uint16_t invokerId, std::string_view invokerName);
  // Shows a client that has just joined to the clients that see its
  // channel (not to itself) and to the ServerQuery listeners. ERROR_invalid_clientid / ERROR_invalid_channelid for
  // an unknown client / channel; nothing is sent then.
  ResultCode notifyClientLogin(uint16_t clientId);
  // Tells one client that a channel's description changed; ERROR_invalid_clientid when the
  // client is gone.
  ResultCode notifyChannelDescriptionChanged(uint16_t clientId, uint64_t channelId);
  // The builder's text to the ServerQuery clients registered for server
  // events, then to those registered for this channel (or every channel)
  // who did not get it already.
  virtual void notifyChannelEventListeners(uint64_t channelId, const CommandBuilder& builder);

  // True when the registration was added, false when it existed already or
  // the kind has no list.
  bool registerServerNotify(uint32_t notifyKind, uint16_t clientId, uint64_t target);
  // Drops every registration of the client and, with alsoAsTarget, the
  // requests aimed at it (not the "channel" list, whose targets are channels).
  void unregisterServerNotify(uint16_t clientId, bool alsoAsTarget);
  // The kinds the client registered for without a target (a whole-server
  // kind, or every channel): what still means the same on the server's next
  // contents.
  std::vector<uint32_t> untargetedNotifyKinds(uint16_t clientId);
  // Sets veto when the client must not receive a command of this kind for
  // this channel.
  virtual void wantsServerNotify(const OnlineClient& client, bool& veto, uint32_t notifyKind, uint64_t channelId)
      REQUIRES(m_Mutex) = 0;

  // --- steps the concrete server supplies (called by init) -------------------
  virtual ResultCode loadServerData() = 0;
  virtual ResultCode checkDefaultGroups(bool saveFirst) = 0;
  virtual ResultCode updateAskForPrivilegeKey() = 0;
  virtual ResultCode createFileTransferDirectories(uint64_t channelId) = 0;
  // A new channel row; `channelId` is the generated id (0 on error).
  virtual ResultCode storeNewChannel(uint64_t parentId, uint64_t& channelId) = 0;
  virtual ResultCode deleteStoredChannel(uint64_t channelId) = 0;
  virtual ResultCode checkUniqueIdentifier() = 0;
  virtual void updateChannelPermissionProperties(ChannelTreeEntry& channel) = 0;
  virtual ResultCode saveServerProperties() = 0;

 protected:
  TreeStorage& treeStorage() { return *m_TreeStorage; }
  VirtualServerPacketHandler* ownedPacketHandler() { return m_OwnedPacketHandler.get(); }
  // Takes over a packet handler and gives back the one held before, for the
  // caller to stop once it no longer holds the ServerLock.
  [[nodiscard]] std::shared_ptr<VirtualServerPacketHandler> adoptPacketHandler(
      std::unique_ptr<VirtualServerPacketHandler> handler);
  // Stops the packet handler and lets go of it (it goes with the last command
  // that came through it); the caller must not hold the ServerLock.
  void releasePacketHandler();
  // The owning pointer of a handler the server takes; its last share frees
  // it off the UDP threads (on the server's worker threads when it goes on
  // one of them).
  std::shared_ptr<VirtualServerPacketHandler> shareOwnership(std::unique_ptr<VirtualServerPacketHandler> handler);

  // The Ed25519 protocol key pair (virtualserver_protocol_verify_keypair).
  const std::array<uint8_t, 32>& protocolPublicKey() const REQUIRES(m_Mutex) { return m_ProtocolPublicKey; }
  const std::array<uint8_t, 32>& protocolPrivateKey() const REQUIRES(m_Mutex) { return m_ProtocolPrivateKey; }

  // Registrations of one notify kind.
  const std::vector<NotifyRegistration>& notifyRegistrations(uint32_t notifyKind) const REQUIRES(m_Mutex) {
    return m_NotifyLists[notifyKind];
  }

 private:
  friend class ::ServerLock;
  class TreeSource;
  // A client of the channel tree as the delivery code reads it, for clients
  // that joined the tree rather than the table above.
  bool treeClientView(uint16_t clientId, OnlineClient& out) const REQUIRES(m_Mutex);
  // The transport a command to `clientId` goes to; null for an unknown
  // client or a session that is not registered for the notify kind.
  TransmissionReceiveBase* deliveryTransmission(uint16_t clientId, uint32_t notifyKind, uint64_t channelId)
      REQUIRES(m_Mutex);
  // Queues the packet for `transmission` (found by deliveryTransmission) to
  // leave after the outermost release of the lock.
  void deliverCommand(TransmissionReceiveBase* transmission, std::unique_ptr<OutgoingPacket> packet,
                      uint64_t connectionId) REQUIRES(m_Mutex);
  // Publishes the marked changes, if any. Not re-entered from the lookups
  // the build itself makes.
  void publishPendingVoiceChanges() REQUIRES(m_Mutex);
  void publishVoiceSnapshot() REQUIRES(m_Mutex);
  // Takes the lock itself: the snapshot's builder asks for it.
  std::optional<voice::VoiceClientState> voiceClientState(uint16_t clientId);
  std::optional<voice::VoiceClientState> treeVoiceClientState(uint16_t clientId) const REQUIRES(m_Mutex);
  std::optional<voice::VoiceChannelState> voiceChannelState(uint64_t channelId) const REQUIRES(m_Mutex);

  void upgradeChannelCodecs() REQUIRES(m_Mutex);
  void disconnectAllClients(const std::string& reason);

  // Makes the call-outs queued up to number `upTo` (and any queued
  // meanwhile), or waits while another thread makes them; called by the
  // outermost release, with the lock let go.
  void makeCallouts(uint64_t upTo);

  const uint64_t m_ServerId;
  Strand m_Strand;
  const std::shared_ptr<FairTurns> m_CommandTurns = std::make_shared<FairTurns>();
  mutable ServerMutex m_Mutex;
  int64_t m_LockDepth GUARDED_BY(m_Mutex) = 0;
  bool m_PublishingSnapshot GUARDED_BY(m_Mutex) = false;
  // The call-outs waiting for a release, how many were ever queued and
  // made, and the thread making them now (none between runs).
  std::deque<ServerCallout> m_Callouts GUARDED_BY(m_Mutex);
  uint64_t m_CalloutsQueued GUARDED_BY(m_Mutex) = 0;
  uint64_t m_CalloutsMade GUARDED_BY(m_Mutex) = 0;
  std::thread::id m_CalloutThread GUARDED_BY(m_Mutex);
  std::condition_variable_any m_CalloutsDone;
  ServerServices* const m_Manager = nullptr;
  const uint32_t m_VoicePort = 0;
  std::unique_ptr<TreeStorage> m_TreeStorage;
  // Shared with the commands that came through it (packet_handler.h).
  std::shared_ptr<VirtualServerPacketHandler> m_OwnedPacketHandler;
  // Set under the ServerLock, read without it: the voice path reads it for
  // every packet, and a command may hold the ServerLock through database
  // work. A handler outlives every delivery from its sockets (its stop
  // waits for them), so the voice it delivers may use it.
  std::atomic<TransmissionReceiveBase*> m_PacketHandler{nullptr};
  std::unique_ptr<ChanClients> m_ChanClients GUARDED_BY(m_Mutex);
  std::unique_ptr<KeyManager> m_ServerKeys;
  std::array<uint8_t, 32> m_ProtocolPublicKey GUARDED_BY(m_Mutex){};
  std::array<uint8_t, 32> m_ProtocolPrivateKey GUARDED_BY(m_Mutex){};
  std::atomic<uint32_t> m_ForcedSilenceThreshold{0};
  int64_t m_StartTime = 0;
  int32_t m_StopStatus = 0;
  std::string m_StopMessage;
  bool m_Stopped = false;
  PauseFunction m_Pause;
  std::map<uint16_t, OnlineClient> m_Clients GUARDED_BY(m_Mutex);

  std::unordered_set<uint16_t> m_PendingClients GUARDED_BY(m_Mutex);
  std::unordered_set<uint64_t> m_PendingChannels GUARDED_BY(m_Mutex);
  // Replaced in one step at the outermost release; read without the lock.
  PublishedPointer<const VoiceSnapshot> m_VoiceSnapshot;
  // The voice path reads the flag first, so a server without a decoder pays
  // one relaxed load per packet.
  std::atomic<bool> m_HasVoiceCopySink{false};
  PublishedPointer<DecodeManager> m_VoiceCopySink;
  void copyToVoiceSink(const IncomingPacket& packet);

  TalkTimes m_TalkTimes;  // own spin lock
  std::unordered_map<uint16_t, int64_t> m_Talking GUARDED_BY(m_Mutex);
  int64_t m_TalkLastRunMs GUARDED_BY(m_Mutex) = 0;
  int64_t m_TalkLastRefreshMs GUARDED_BY(m_Mutex) = 0;

  std::array<std::vector<NotifyRegistration>, kNotifyListCount> m_NotifyLists GUARDED_BY(m_Mutex);
};

// Scoped, re-entrant lock of one server (server_lock.h); unlock() releases
// it early. The outermost release publishes the clients and channels marked
// as changed into a new voice snapshot before it lets go of the mutex; so
// does every command sent to a client (delivery.cpp), so nothing a
// client is told is ahead of what voice routing sees. After letting go it
// makes the call-outs queued meanwhile.
class SCOPED_CAPABILITY ServerLock {
 public:
  explicit ServerLock(VirtualServerBase& server) ACQUIRE(server.serverMutex());
  ~ServerLock() RELEASE() { unlock(); }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  void unlock() RELEASE();
  // For a function handed its caller's hold (a ServerLock& parameter): ends
  // the process unless this holds `server`'s lock and was not let go, and
  // tells the analysis that the lock is held.
  void assertHolds(const VirtualServerBase& server) const ASSERT_CAPABILITY(server.serverMutex());

 private:
  VirtualServerBase* m_Server;
};
