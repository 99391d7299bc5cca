// Commands to one client: packets, notify kinds and registrations, and the
// notifications many operations share.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/chanclients/client_type.h"
#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";
// reasonid of a client that entered the server.
constexpr uint16_t kReasonJoined = 0;

}  // namespace

// The receiver is the client id inside the packet. The lock is recursive, so callers may already
// hold it; the packet is then queued and leaves only after the outermost release. A client that is
// unknown, vetoed for this notify kind or without a transmission gets nothing, and the caller is
// not told.
void VirtualServerBase::sendCommandToClient(std::unique_ptr<OutgoingPacket> packet, uint32_t notifyKind,
                                            uint64_t channelId, uint64_t connectionId) {
  if (!packet) return;
  ServerLock lock(*this);
  TransmissionReceiveBase* transmission = deliveryTransmission(packet->getClientId(), notifyKind, channelId);
  if (transmission == nullptr) return;
  deliverCommand(transmission, std::move(packet), connectionId);
}

// Needs the ServerLock held by the caller, since it publishes voice changes and appends to the
// call-out queue in one step.
void VirtualServerBase::deliverCommand(TransmissionReceiveBase* transmission, std::unique_ptr<OutgoingPacket> packet,
                                       uint64_t connectionId) {
  // A client that is told another entered its channel may speak at once, so
  // the change must reach the voice snapshot before the notice leaves, even
  // while an outer caller still holds the lock.
  publishPendingVoiceChanges();
  if (!transmission->isVoiceConnection()) {
    // A ServerQuery session writes lines: it takes the text, not a packet of
    // the voice protocol, in order with everything else queued for it.
    std::string line(reinterpret_cast<const char*>(packet->payload()), packet->getPayloadSize());
    // The packet dies when this function returns, so the call-out owns a copy of the text and the
    // address. The transmission is a plain pointer; deleteTreeClient() queues its releaseClient()
    // in the same queue, so lines queued before that are written first.
    callAfterRelease([transmission, line = std::move(line),
                      to = CommandAddress{packet->getClientId(), connectionId, {}},
                      serverId = m_ServerId] { transmission->sendCommandRecords(line, to, serverId); });
    return;
  }
  // Sent once the lock is let go: a send may wait for room in the socket.
  sendAfterRelease(transmission, std::move(packet));
}

// A reply answers the client's own command, so unlike notifications it does not pass through
// wantsServerNotify() and cannot be vetoed.
void VirtualServerBase::sendCommandResultToClient(uint16_t clientId, CommandReply reply) {
  ServerLock lock(*this);
  const OnlineClient* client = getClient(clientId);
  // Declared at this level because client may point at it until the end of the function. The
  // call-out runs later and therefore captures the fields by value, not the pointer.
  OnlineClient treeClient;
  if (client == nullptr && treeClientView(clientId, treeClient)) client = &treeClient;
  if (client == nullptr || client->transmission == nullptr) return;
  publishPendingVoiceChanges();
  callAfterRelease([transmission = client->transmission, to = CommandAddress{clientId, client->connectionId, {}},
                    reply = std::move(reply),
                    serverId = m_ServerId] { transmission->sendCommandResult(reply, to, false, serverId); });
}

// Looks in the online clients first and falls back to a view made from the channel tree. Null
// covers three cases alike: no such client, a veto for this kind and channel, or a client without
// a transmission. The caller holds the ServerLock.
TransmissionReceiveBase* VirtualServerBase::deliveryTransmission(uint16_t clientId, uint32_t notifyKind,
                                                                 uint64_t channelId) {
  const OnlineClient* client = getClient(clientId);
  OnlineClient treeClient;
  if (client == nullptr && treeClientView(clientId, treeClient)) client = &treeClient;
  if (client == nullptr) return nullptr;
  bool veto = false;
  wantsServerNotify(*client, veto, notifyKind, channelId);
  return veto ? nullptr : client->transmission;
}

// Sends one text to many clients while building it once. Receivers are resolved first, then queued
// in the order of clientIds. Repeated ids are not filtered out, so a caller that must not send
// twice removes them beforehand, as notifyChannelEventListeners() does.
void VirtualServerBase::sendCommandToClients(const CommandBuilder& builder, const std::vector<uint16_t>& clientIds,
                                             uint32_t notifyKind, uint64_t channelId, uint16_t except) {
  // Built for client id 0, as the real ids are supplied per receiver. Shared ownership keeps the
  // packet alive until the last call-out that uses it has run, long after this function returned.
  const std::shared_ptr<const OutgoingCommandPacket> built = makeCommandPacket(builder, 0);
  if (!built) return;
  ServerLock lock(*this);
  struct Target {
    TransmissionReceiveBase* transmission;
    uint16_t clientId;
  };
  std::vector<Target> targets;
  targets.reserve(clientIds.size());
  for (uint16_t id : clientIds) {
    if (id == except) continue;
    if (TransmissionReceiveBase* transmission = deliveryTransmission(id, notifyKind, channelId))
      targets.push_back({transmission, id});
  }
  if (targets.empty()) return;
  // See sendCommandToClient: the voice snapshot first.
  publishPendingVoiceChanges();
  // Voice clients of one transport in a row get their copies from one
  // call-out, which builds what they share once; a session among them gets
  // its line in its place, so every receiver's order stays as it was.
  for (size_t at = 0; at < targets.size();) {
    TransmissionReceiveBase* const transmission = targets[at].transmission;
    if (!transmission->isVoiceConnection()) {
      // The shared packet is const and deliverCommand() takes ownership, so each session needs a
      // copy with its own client id.
      auto copy = std::make_unique<OutgoingCommandPacket>(*built);
      copy->setClientId(targets[at].clientId);
      deliverCommand(transmission, std::move(copy), 0);
      ++at;
      continue;
    }
    // Take clients 1, 2 and 4 on voice transport A and client 3 on a query session, listed as 1,
    // 2, 3, 4. Three call-outs are queued: copies for 1 and 2, the line for 3, then copies for 4.
    // Merging 4 into the first group would change its place in the queue.
    std::vector<uint16_t> receivers;
    // The first pass always matches, because transmission was read from this same position, so the
    // outer loop moves on each time.
    for (; at < targets.size() && targets[at].transmission == transmission; ++at)
      receivers.push_back(targets[at].clientId);
    callAfterRelease([transmission, built, receivers = std::move(receivers), serverId = m_ServerId] {
      transmission->sendCommandCopies(*built, receivers.data(), receivers.size(), serverId);
    });
  }
}

void VirtualServerBase::sendCommandLowToClient(std::unique_ptr<OutgoingPacket> packet) {
  sendCommandToClient(std::move(packet), NOTIFY_VOICE_ONLY, 0);
}

// False means nothing was added: the kind is out of range or the client already has a registration
// that counts as the same.
bool VirtualServerBase::registerServerNotify(uint32_t notifyKind, uint16_t clientId, uint64_t target) {
  if (notifyKind >= kNotifyListCount) return false;
  ServerLock lock(*this);
  std::vector<NotifyRegistration>& list = m_NotifyLists[notifyKind];
  for (const NotifyRegistration& entry : list) {
    if (entry.clientId != clientId) continue;
    // Connection info is kept per pair, so one client can wait for the figures of clients 10 and
    // 20 together. For other kinds one entry per client is the limit: with channel 10 registered,
    // a request for channel 20 is refused and the first stays.
    if (notifyKind != NOTIFY_CONNECTION_INFO || entry.target == target) return false;
  }
  list.push_back({clientId, target});
  return true;
}

void VirtualServerBase::unregisterServerNotify(uint16_t clientId, bool alsoAsTarget) {
  ServerLock lock(*this);
  for (size_t kind = 0; kind < kNotifyListCount; ++kind) {
    std::vector<NotifyRegistration>& list = m_NotifyLists[kind];
    // For NOTIFY_CHANNEL the target is a channel id. Comparing it with a client id would make
    // client 5 leaving remove other clients' registrations for channel 5.
    const bool byTarget = alsoAsTarget && kind != NOTIFY_CHANNEL;
    for (size_t i = 0; i < list.size();) {
      const NotifyRegistration& entry = list[i];
      if (entry.clientId == clientId || (byTarget && entry.target == clientId)) {
        // The last entry fills the gap, so the list's order is not kept. The index stays put
        // because the moved entry has not been looked at yet.
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
  }
}

// Gives each kind at most once, in ascending order, for registrations whose target is 0.
std::vector<uint32_t> VirtualServerBase::untargetedNotifyKinds(uint16_t clientId) {
  ServerLock lock(*this);
  std::vector<uint32_t> kinds;
  for (uint32_t kind = 0; kind < kNotifyListCount; ++kind) {
    // These registrations are made for one particular client, so they are never counted as
    // untargeted.
    if (kind == NOTIFY_CONNECTION_INFO) continue;
    for (const NotifyRegistration& entry : m_NotifyLists[kind]) {
      if (entry.clientId == clientId && entry.target == 0) {
        kinds.push_back(kind);
        break;
      }
    }
  }
  return kinds;
}

// The text is both stored in out, replacing what was there, and returned. An invoker id of 0, or
// one that is found neither online nor in the tree, gives the id and name without invokeruid.
std::string VirtualServerBase::addInvokerFields(std::string& out, uint16_t invokerId, std::string_view invokerName) {
  CommandBuilder fields;
  fields.addUShort("invokerid", invokerId);
  fields.addKeyValue("invokername", invokerName, true);
  if (invokerId != 0) {
    ServerLock lock(*this);
    OnlineClient treeClient;
    const OnlineClient* invoker = getClient(invokerId);
    if (invoker == nullptr && treeClientView(invokerId, treeClient)) invoker = &treeClient;
    if (invoker != nullptr) fields.addKeyValue("invokeruid", invoker->uniqueId, true);
  }
  out = fields.str();
  return out;
}

// The client must already be in the tree and in its channel, because both the line and the
// receivers are read from there. The channel's subscribers are told first, then the clients
// registered for server or channel events.
ResultCode VirtualServerBase::notifyClientLogin(uint16_t clientId) {
  ServerLock lock(*this);
  Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  if (client == nullptr) {
    logMessage("notifyClientLogin() invalid clientID", LOG_ERROR, kLogChannel, m_ServerId);
    return ERROR_invalid_clientid;
  }
  const uint64_t channelId = client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0;
  Channel* channel = m_ChanClients->getChannel(channelId);
  if (channel == nullptr) {
    logMessage("notifyClientLogin() invalid targetChannelID", LOG_ERROR, kLogChannel, m_ServerId);
    return ERROR_invalid_channelid;
  }
  CommandBuilder view;
  buildClientEnterView(view, 0, channelId, kReasonJoined, "", client->getListEntry());
  std::vector<uint16_t> subscribers;
  channel->getSubscriberIDs(subscribers);
  // The new client is itself excluded, even if it subscribes to its own channel.
  sendCommandToClients(view, subscribers, NOTIFY_VOICE_ONLY, 0, clientId);
  notifyChannelEventListeners(channelId, view);
  return ERROR_ok;
}

// The lock is let go between the check and the send. A client that leaves in between is dropped by
// sendCommandToClient(), and the result is still ERROR_ok.
ResultCode VirtualServerBase::notifyChannelDescriptionChanged(uint16_t clientId, uint64_t channelId) {
  {
    ServerLock lock(*this);
    const bool known = getClient(clientId) != nullptr || (m_ChanClients && m_ChanClients->getClient(clientId));
    if (!known) return ERROR_invalid_clientid;
  }
  CommandBuilder changed("notifychanneldescriptionchanged");
  changed.addUInt64("cid", channelId);
  sendCommandToClient(makeCommandPacket(changed, clientId), NOTIFY_CHANNEL, channelId);
  return ERROR_ok;
}

// A client gets the event at most once from here, whatever its registrations: duplicates are
// dropped, and one listed for server events is left out of the channel list.
void VirtualServerBase::notifyChannelEventListeners(uint64_t channelId, const CommandBuilder& builder) {
  ServerLock lock(*this);
  std::vector<uint16_t> serverListeners;
  for (const NotifyRegistration& entry : m_NotifyLists[NOTIFY_SERVER]) {
    if (std::find(serverListeners.begin(), serverListeners.end(), entry.clientId) == serverListeners.end()) {
      serverListeners.push_back(entry.clientId);
    }
  }
  std::vector<uint16_t> channelListeners;
  for (const NotifyRegistration& entry : m_NotifyLists[NOTIFY_CHANNEL]) {
    // Target 0 stands for every channel, so such an entry matches whichever channel the event is
    // about.
    if (entry.target != 0 && entry.target != channelId) continue;
    if (std::find(serverListeners.begin(), serverListeners.end(), entry.clientId) != serverListeners.end()) continue;
    if (std::find(channelListeners.begin(), channelListeners.end(), entry.clientId) != channelListeners.end()) continue;
    channelListeners.push_back(entry.clientId);
  }
  // Sending re-enters the lock and checks each registration again, so the
  // lists above are copies.
  sendCommandToClients(builder, serverListeners, NOTIFY_SERVER, 0);
  sendCommandToClients(builder, channelListeners, NOTIFY_CHANNEL, channelId);
}

// Makes a temporary OnlineClient for a client that is known only to the channel tree, so the
// senders can treat both sorts alike. When it returns false, out is unchanged.
bool VirtualServerBase::treeClientView(uint16_t clientId, OnlineClient& out) const {
  const Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  if (client == nullptr) return false;
  out = OnlineClient(client->getDatabaseID(), client->getVariableAsString(client_prop::client_unique_identifier),
                     client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0,
                     clientTypeOf(*client) != ClientType::Voice);
  out.clientId = clientId;
  // Borrowed from the tree's client, so the view is used only while the ServerLock is held.
  out.transmission = client->m_pTransmission;
  out.connectionId = client->m_clientSocketID;
  return true;
}
