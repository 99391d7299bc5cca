/*
 * Turns built commands into packets and delivers them to single clients, and keeps the lists of
 * clients registered for notifications. A packet passes from makeCommandPacket to
 * sendCommandToClient, which finds the client, asks wantsServerNotify for a veto and hands the
 * packet to the client's transmission. Client lookups and list changes happen under the server
 * lock.
 */
#include <string>
#include <utility>

#include "common/command_builder.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/outgoing_packet.h"
#include "common/variables/client_properties.h"
#include "server/virtualserverbase.h"

std::unique_ptr<OutgoingCommandPacket> VirtualServerBase::makeCommandPacket(const CommandBuilder& builder,
                                                                           uint16_t clientId) {
  const std::string text = builder.str();
  // Empty text gives a null packet, which sendCommandToClient ignores, so callers can chain the
  // two without a test.
  if (text.empty()) return nullptr;
  return std::make_unique<OutgoingCommandPacket>(text, clientId);
}

std::unique_ptr<OutgoingCommandLowPacket> VirtualServerBase::makeCommandLowPacket(const CommandBuilder& builder,
                                                                                 uint16_t clientId) {
  const std::string text = builder.str();
  if (text.empty()) return nullptr;
  return std::make_unique<OutgoingCommandLowPacket>(text, clientId);
}

void VirtualServerBase::sendCommandToClient(std::unique_ptr<OutgoingPacket> packet, uint32_t notifyKind,
                                            uint64_t channelId) {
  if (!packet) return;
  ServerLock lock(*this);
  const OnlineClient* client = getClient(packet->getClientId());
  // Declared outside the lookup because client may point to it until the end of the function. The
  // client tree is asked only when the table has no entry.
  OnlineClient treeClient;
  if (client == nullptr && treeClientView(packet->getClientId(), treeClient)) client = &treeClient;
  if (client == nullptr) return;
  TransmissionReceiveBase* transmission = client->transmission;
  bool veto = false;
  wantsServerNotify(*client, veto, notifyKind, channelId);
  if (veto || transmission == nullptr) return;
  // Releases this function's hold before sending; client is not used after this, because its table
  // entry may change. A caller that already holds the lock still holds it during the send.
  lock.unlock();
  transmission->sendPacket(std::move(packet), m_ServerId);
}

void VirtualServerBase::sendCommandLowToClient(std::unique_ptr<OutgoingPacket> packet) {
  sendCommandToClient(std::move(packet), NOTIFY_VOICE_ONLY, 0);
}

bool VirtualServerBase::registerServerNotify(uint32_t notifyKind, uint16_t clientId, uint64_t target) {
  if (notifyKind >= kNotifyListCount) return false;
  ServerLock lock(*this);
  std::vector<NotifyRegistration>& list = m_NotifyLists[notifyKind];
  for (const NotifyRegistration& entry : list) {
    if (entry.clientId != clientId) continue;
    // Connection info allows several entries per client with different targets: client 5 watching
    // 7 may add 8, but not 7 again. In the other lists a second entry is refused whatever its
    // target.
    if (notifyKind != NOTIFY_CONNECTION_INFO || entry.target == target) return false;
  }
  list.push_back({clientId, target});
  return true;
}

void VirtualServerBase::unregisterServerNotify(uint16_t clientId, bool alsoAsTarget) {
  ServerLock lock(*this);
  for (size_t kind = 0; kind < kNotifyListCount; ++kind) {
    std::vector<NotifyRegistration>& list = m_NotifyLists[kind];
    // Targets in the channel list are channel ids, so client 5 leaving must not remove entries
    // aimed at channel 5.
    const bool byTarget = alsoAsTarget && kind != NOTIFY_CHANNEL;
    for (size_t i = 0; i < list.size();) {
      const NotifyRegistration& entry = list[i];
      if (entry.clientId == clientId || (byTarget && entry.target == clientId)) {
        // Overwrites the entry with the last one and shortens the list, so order is not kept. The
        // index stays put because the moved entry still has to be checked.
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
  }
}

// The result replaces the content of out and is also returned. The unique id is left out for
// invoker 0 and for an id not in the client table.
std::string VirtualServerBase::addInvokerFields(std::string& out, uint16_t invokerId, std::string_view invokerName) {
  CommandBuilder fields;
  fields.addUShort("invokerid", invokerId);
  fields.addKeyValue("invokername", invokerName, true);
  if (invokerId != 0) {
    ServerLock lock(*this);
    if (const OnlineClient* invoker = getClient(invokerId)) fields.addKeyValue("invokeruid", invoker->uniqueId, true);
  }
  out = fields.str();
  return out;
}

void VirtualServerBase::buildClientEnterView(CommandBuilder& builder, uint64_t fromChannelId, uint64_t toChannelId,
                                             uint16_t reasonId, std::string_view extraFields,
                                             std::string_view clientLine) {
  // Cleared before the test, so an empty client line leaves an empty builder instead of an earlier
  // command.
  builder.clear();
  if (clientLine.empty()) return;
  builder.addToken("notifycliententerview");
  builder.addUInt64("cfid", fromChannelId);
  builder.addUInt64("ctid", toChannelId);
  builder.addUShort("reasonid", reasonId);
  builder.addToken(extraFields);
  builder.addToken(clientLine);
}

// Reads the tree without locking, so the caller must hold the server lock. When the client is not
// found, out is left untouched.
bool VirtualServerBase::treeClientView(uint16_t clientId, OnlineClient& out) const {
  const Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
  if (client == nullptr) return false;
  // A client without a channel gets channel 0, and a nonzero client type counts as a query client.
  out = OnlineClient(client->getDatabaseID(), client->getVariableAsString(client_prop::client_unique_identifier),
                     client->getChannel() != nullptr ? client->getChannel()->getChannelID() : 0,
                     client->getVariableAsInt(client_prop::client_type) != 0);
  out.clientId = clientId;
  out.transmission = client->m_pTransmission;
  out.connectionId = client->m_clientSocketID;
  return true;
}
