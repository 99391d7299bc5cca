/*
 * Runs the shared machinery of one virtual server: lock release, voice snapshots and talk
 * detection. Code that changes a client or channel only marks its id; the outermost release of the
 * ServerLock turns the marks into a new immutable snapshot, lets the mutex go and then makes the
 * queued call-outs. Talk times take the opposite way: they are noted without the lock, and the
 * periodic talk step collects them, updates the talking flags and activity times, and queues the
 * host's hooks for the same release. Client lookups span the table and the tree.
 */
#include "server/virtualserver/base/virtualserverbase.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "common/chanclients/client_type.h"
#include "common/crypt/key_manager.h"
#include "common/net/delivery_scope.h"
#include "common/net/transmission_receive_base.h"
#include "common/time/steady_clock.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/database/tree_storage_database.h"
#include "server/host/host_interface.h"
#include "server/virtualserver/server_services.h"

namespace {

// A client stops talking once its last voice packet is this old.
constexpr int64_t kTalkTimeoutMs = 300;
// The talk step runs at most this often.
constexpr int64_t kTalkStepMs = 100;
// Talking clients' activity times are refreshed at most this often.
constexpr int64_t kActivityRefreshMs = 500;

}  // namespace

std::shared_ptr<VirtualServerPacketHandler> VirtualServerBase::shareOwnership(
    std::unique_ptr<VirtualServerPacketHandler> handler) {
  if (!handler) return nullptr;
  // The last share may go on a UDP thread, where the handler's stop would
  // wait for other threads' deliveries to its sockets (or, inside a
  // delivery, for the receiver lock that delivery holds) and for a running
  // timer pass, and its connections would be freed: the server's worker
  // threads let it go instead. The context outlives every handler of its
  // servers (its workers stop after the last server is gone).
  boost::asio::io_context* const workers = &m_Strand.get_inner_executor().context();
  // The deleter captures the context and not the server, because a command that came through the
  // handler may hold the last share after the server is gone.
  return std::shared_ptr<VirtualServerPacketHandler>(handler.release(), [workers](VirtualServerPacketHandler* gone) {
    runOffUdpThread(*workers, [gone] { delete gone; });
  });
}

// The online-client table seen through the snapshot builder's eyes.
class VirtualServerBase::TreeSource : public voice::VoiceSnapshotSource {
 public:
  explicit TreeSource(VirtualServerBase& server) : m_Server(server) {}
  // The builder runs in the outermost release, under the lock.
  std::optional<voice::VoiceClientState> voiceClient(uint16_t clientId) const override {
    return m_Server.voiceClientState(clientId);
  }
  std::optional<voice::VoiceChannelState> voiceChannel(uint64_t channelId) const override
      REQUIRES(m_Server.serverMutex()) {
    return m_Server.voiceChannelState(channelId);
  }

 private:
  VirtualServerBase& m_Server;
};

// The analysis cannot follow a lock that is let go through a member
// pointer; the attributes in the header say what these do.
ServerLock::ServerLock(VirtualServerBase& server) NO_THREAD_SAFETY_ANALYSIS : m_Server(&server) {
  server.m_Mutex.m_Mutex.lock();
  ++server.m_LockDepth;
}

void ServerLock::unlock() NO_THREAD_SAFETY_ANALYSIS {
  // The destructor comes here again after an early unlock(); the cleared pointer turns that second
  // call into nothing.
  if (m_Server == nullptr) return;
  VirtualServerBase* server = std::exchange(m_Server, nullptr);
  const bool outermost = server->m_LockDepth == 1;
  // The depth stays counted while the snapshot is built, so lookups that lock
  // the server again inside the build cannot start a second publication.
  if (outermost) server->publishPendingVoiceChanges();
  // Both counters are read while the mutex is still held. With 7 queued and 5 made, makeCallouts
  // gets 7 as its goal; with all 7 made there is nothing to do. An inner release leaves the
  // call-outs to the outermost one.
  const uint64_t callouts = outermost ? server->m_CalloutsQueued : 0;
  const bool calloutsLeft = outermost && server->m_CalloutsMade < callouts;
  --server->m_LockDepth;
  server->m_Mutex.m_Mutex.unlock();
  // Works on the server after the mutex is released, so the server has to outlive this call and
  // not just the hold.
  if (calloutsLeft) server->makeCallouts(callouts);
}

void ServerLock::assertHolds(const VirtualServerBase& server) const {
  KL3_ASSERT(m_Server == &server, "VirtualServerBase", "a hold of another server's lock, or one let go");
}

// The snapshot starts as an empty object, not as null: the first publication dereferences the
// current one to build on it.
VirtualServerBase::VirtualServerBase(uint64_t serverId, boost::asio::io_context& io)
    : Variables(virtualServerPropertyPrototype()),
      m_ServerId(serverId),
      m_Strand(boost::asio::make_strand(io)),
      m_TreeStorage(std::make_unique<DatabaseTreeStorage>()),
      m_VoiceSnapshot(std::make_shared<const VoiceSnapshot>()) {}

// Members are initialised in the order the class declares them, and two steps depend on it:
// shareOwnership reads m_Strand, and m_PacketHandler is taken from m_OwnedPacketHandler. Moving
// those declarations would read members not yet built.
VirtualServerBase::VirtualServerBase(boost::asio::io_context& io, uint64_t serverId, const Variables& properties,
                                     ServerServices* manager, uint32_t voicePort,
                                     std::unique_ptr<VirtualServerPacketHandler> packetHandler)
    : Variables(properties),
      m_ServerId(serverId),
      m_Strand(boost::asio::make_strand(io)),
      m_Manager(manager),
      m_VoicePort(voicePort),
      m_TreeStorage(std::make_unique<DatabaseTreeStorage>()),
      m_OwnedPacketHandler(shareOwnership(std::move(packetHandler))),
      m_PacketHandler(m_OwnedPacketHandler ? &m_OwnedPacketHandler->receiver() : nullptr),
      m_VoiceSnapshot(std::make_shared<const VoiceSnapshot>()) {}

VirtualServerBase::~VirtualServerBase() {
  // Stopped while all members still exist, since a delivery in progress may use them until the
  // stop has waited for it.
  if (m_OwnedPacketHandler) m_OwnedPacketHandler->stop();
  logMessage("stopped", LOG_INFO, "VirtualServerBase", m_ServerId);
  // Comes after the last log line, which still needs the server's log open.
  forEachLogSink([this](LogBase& sink) { sink.closeServerLog(m_ServerId); });
}

TransmissionReceiveBase* VirtualServerBase::getPacketHandler() {
  return m_PacketHandler.load(std::memory_order_acquire);
}

void VirtualServerBase::setPacketHandler(TransmissionReceiveBase* handler) {
  ServerLock lock(*this);
  // The store pairs with the acquire load in getPacketHandler, so a thread that sees the pointer
  // also sees what was written before it was set.
  m_PacketHandler = handler;
}

// The argument wins over the id inside the record, and an entry already under that id is replaced.
// Neither this nor removeClient marks the client as changed; voice routing learns of it only once
// markClientChanged is called.
void VirtualServerBase::addClient(uint16_t clientId, OnlineClient client) {
  client.clientId = clientId;
  m_Clients[clientId] = std::move(client);
}

void VirtualServerBase::removeClient(uint16_t clientId) { m_Clients.erase(clientId); }

// The pointer stays valid while other clients come and go, but not past the removal of this one or
// the end of the caller's hold.
const VirtualServerBase::OnlineClient* VirtualServerBase::getClient(uint16_t clientId) const {
  auto it = m_Clients.find(clientId);
  return it == m_Clients.end() ? nullptr : &it->second;
}

VirtualServerBase::OnlineClient* VirtualServerBase::getClient(uint16_t clientId) {
  auto it = m_Clients.find(clientId);
  return it == m_Clients.end() ? nullptr : &it->second;
}

// --- voice snapshot -----------------------------------------------------

void VirtualServerBase::markClientChanged(uint16_t clientId) {
  // Without an outer hold this lock is the outermost, so the snapshot is rebuilt before the
  // function returns; under an outer hold the marks gather, duplicates merge, and one build covers
  // them all.
  ServerLock lock(*this);
  m_PendingClients.insert(clientId);
}

void VirtualServerBase::markClientsChanged(const std::vector<uint16_t>& clientIds) {
  ServerLock lock(*this);
  m_PendingClients.insert(clientIds.begin(), clientIds.end());
}

void VirtualServerBase::markChannelChanged(uint64_t channelId) {
  ServerLock lock(*this);
  m_PendingChannels.insert(channelId);
}

void VirtualServerBase::markChannelIdsChanged(const std::vector<uint64_t>& channelIds) {
  m_PendingChannels.insert(channelIds.begin(), channelIds.end());
}

// Takes a ServerLock of its own partly because getNeededWhisperPower wants one passed in. During a
// build this is a nested hold at depth 2, so its release publishes nothing.
std::optional<voice::VoiceClientState> VirtualServerBase::voiceClientState(uint16_t clientId) {
  ServerLock lock(*this);
  std::optional<voice::VoiceClientState> state;
  if (const OnlineClient* client = getClient(clientId)) {
    // The stored voice properties are only the base; id, channel, kind and handler are overwritten
    // from the entry's live fields.
    state = client->voice;
    state->clientId = clientId;
    state->channelId = client->channelId;
    state->clientType = client->isQuery ? ClientType::Query : ClientType::Voice;
    // The null test matters because m_PacketHandler may be null too, and two nulls would compare
    // equal.
    state->viaServerHandler = client->transmission != nullptr && client->transmission == m_PacketHandler;
  } else {
    state = treeVoiceClientState(clientId);
    if (!state) return state;
  }
  std::tie(state->neededWhisperPower, state->whisperPower) = getNeededWhisperPower(lock, clientId);
  return state;
}

std::optional<voice::VoiceClientState> VirtualServerBase::treeVoiceClientState(uint16_t clientId) const {
  const Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  if (client == nullptr) return std::nullopt;
  voice::VoiceClientState state;
  state.clientId = clientId;
  state.channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
  state.viaServerHandler = client->m_pTransmission != nullptr && client->m_pTransmission == m_PacketHandler;
  state.clientType = clientTypeOf(*client);
  state.away = client->getVariableAsBool(client_prop::client_away);
  state.inputMuted = client->getVariableAsBool(client_prop::client_input_muted);
  state.inputHardware = client->getVariableAsBool(client_prop::client_input_hardware);
  state.outputMuted = client->getVariableAsBool(client_prop::client_output_muted);
  state.outputHardware = client->getVariableAsBool(client_prop::client_output_hardware);
  state.isTalker = client->getVariableAsBool(client_prop::client_is_talker);
  state.talkPower = client->getVariableAsInt(client_prop::client_talk_power);
  state.isChannelCommander = client->getVariableAsBool(client_prop::client_is_channel_commander) ? 1 : 0;
  state.channelGroupId = client->getVariableAsUInt64(client_prop::client_channel_group_id);
  state.serverGroups = client->getVariableAsString(client_prop::client_servergroups);
  client->getMutedByList(state.mutedBy);
  return state;
}

std::optional<voice::VoiceChannelState> VirtualServerBase::voiceChannelState(uint64_t channelId) const {
  const Channel* channel = m_ChanClients ? m_ChanClients->getChannel(channelId) : nullptr;
  if (channel == nullptr) return std::nullopt;
  voice::VoiceChannelState state;
  state.channelId = channelId;
  state.parentId = channel->getParentChannel() != nullptr ? channel->getParentChannel()->getChannelID() : 0;
  state.neededTalkPower = channel->getVariableAsInt(channel_prop::channel_needed_talk_power);
  state.forcedSilence = channel->getVariableAsBool(channel_prop::channel_forced_silence);
  for (const auto& [id, client] : channel->getClients()) state.clientIds.push_back(id);
  for (const auto& [id, subchannel] : channel->getSubchannels()) state.subchannels.push_back(id);
  return state;
}

void VirtualServerBase::publishPendingVoiceChanges() {
  // The flag stops a second build from starting inside a running one, and without marks the
  // current snapshot stays in place.
  if (m_PublishingSnapshot || (m_PendingClients.empty() && m_PendingChannels.empty())) return;
  m_PublishingSnapshot = true;
  publishVoiceSnapshot();
  m_PublishingSnapshot = false;
}

void VirtualServerBase::publishVoiceSnapshot() {
  // The marks are taken out first: anything marked while the snapshot is
  // built waits for the next outermost release instead of changing the sets
  // being walked.
  std::unordered_set<uint16_t> clients;
  std::unordered_set<uint64_t> channels;
  clients.swap(m_PendingClients);
  channels.swap(m_PendingChannels);
  // Only lock holders publish, so the snapshot cannot change between the load
  // and the store.
  TreeSource source(*this);
  // This share keeps the old snapshot alive while the new one is built from it; voice threads that
  // loaded it earlier go on with theirs.
  const std::shared_ptr<const VoiceSnapshot> current = m_VoiceSnapshot.load();
  m_VoiceSnapshot.store(
      std::make_shared<const VoiceSnapshot>(voice::buildVoiceSnapshot(*current, clients, channels, source)));
}

// --- talk state ---------------------------------------------------------

void VirtualServerBase::noteTalkTime(uint16_t clientId) { noteTalkTime(clientId, static_cast<int64_t>(steadyNowMs())); }

// Only records the time. The client counts as talking once updateTalkStatus collects it, so nowMs
// must come from the same clock as that step's.
void VirtualServerBase::noteTalkTime(uint16_t clientId, int64_t nowMs) { m_TalkTimes.note(clientId, nowMs); }

// The former value is not compared: each call for a known client queues a hook if the host set
// one. updateTalkStatus therefore calls it only when an entry joins or leaves m_Talking.
void VirtualServerBase::setClientTalking(uint16_t clientId, bool talking) {
  ServerLock lock(*this);
  bool known = false;
  if (OnlineClient* client = getClient(clientId)) {
    client->talking = talking;
    known = true;
  }
  if (Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr) {
    client->setVariableAsBool(client_prop::client_flag_talking, talking);
    known = true;
  }
  if (!known || m_Manager == nullptr) return;
  const KL3ServerCallbacks& host = m_Manager->hostCallbacks();
  void (*const hook)(uint64_t, uint16_t) = talking ? host.onClientStartTalking : host.onClientStopTalking;
  // Captures plain values, since the hook runs after the release, when the client may already be
  // gone.
  if (hook != nullptr) callAfterRelease([hook, serverId = m_ServerId, clientId] { hook(serverId, clientId); });
}

void VirtualServerBase::updateTalkStatus(int64_t nowMs) {
  ServerLock lock(*this);
  // With the last run at 1000, a call at 1100 returns and one at 1101 runs. A time at or before
  // the last run also passes, so a clock that jumps back cannot stall the step.
  if (!(nowMs > m_TalkLastRunMs + kTalkStepMs || nowMs <= m_TalkLastRunMs)) return;
  m_TalkLastRunMs = nowMs;
  const bool refresh = nowMs > m_TalkLastRefreshMs + kActivityRefreshMs || nowMs <= m_TalkLastRefreshMs;
  if (refresh) m_TalkLastRefreshMs = nowMs;

  for (const auto& [clientId, time] : m_TalkTimes.takeAll()) {
    auto it = m_Talking.find(clientId);
    if (it != m_Talking.end()) {
      it->second = std::max(it->second, time);
    } else {
      setClientTalking(clientId, true);
      // Ids that no lookup knows are entered as well; they age out below like the others.
      m_Talking.emplace(clientId, time);
    }
  }

  for (auto it = m_Talking.begin(); it != m_Talking.end();) {
    const int64_t t = it->second;
    // A last packet at 1000 keeps the client talking at 1299 and ends it at 1300. A time ahead of
    // nowMs ends it too.
    const bool stopped = nowMs >= t + kTalkTimeoutMs || t > nowMs;
    OnlineClient* listed = getClient(it->first);
    Client* treeClient = listed == nullptr && m_ChanClients ? m_ChanClients->getClient(it->first) : nullptr;
    if ((listed != nullptr || treeClient != nullptr) && (stopped || refresh)) {
      // Caps a time ahead of the clock: t 1200 at nowMs 1150 records 1150. The max below then
      // keeps a later activity time already stored from moving back.
      const int64_t seen = stopped ? std::min(t, nowMs) : t;
      if (listed != nullptr) listed->lastActivityMs = std::max(listed->lastActivityMs, seen);
      if (treeClient != nullptr) {
        treeClient->m_lastActivity = std::max<uint64_t>(treeClient->m_lastActivity, static_cast<uint64_t>(seen));
      }
      if (stopped) setClientTalking(it->first, false);
    }
    if (stopped) {
      // Erased only after setClientTalking has used the key; that call leaves m_Talking alone, so
      // the iterator is still valid.
      it = m_Talking.erase(it);
    } else {
      ++it;
    }
  }
  // Identities of clients gone long enough leave the cache (at most once a minute).
  if (m_ChanClients) m_ChanClients->clientIDCache().expireEntries();
}
