// A voice client subscribes to channels to see who is in them, and drops
// subscriptions it no longer wants; its own channel always stays
// subscribed. Each change is answered to the client alone.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/time/steady_clock.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

// Works through the ids one by one: an unknown channel or one the gates refuse is skipped, the
// rest are still subscribed, and the last error is returned. With one good id and one unknown id,
// the good channel is subscribed and announced and the result is ERROR_invalid_channelid, so an
// error here doesn't mean that nothing changed.
ResultCode ChannelOperations::channelSubscribe(uint16_t clientId, const std::vector<uint64_t>& channelIds) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;
  CommandBuilder notify("notifychannelsubscribed");
  size_t records = 0;
  ResultCode lastError = ERROR_ok;
  const uint64_t nowMs = steadyNowMs();
  std::vector<uint64_t> subscribed;
  for (uint64_t id : channelIds) {
    Channel* channel = tree->getChannel(id);
    if (channel == nullptr) {
      lastError = ERROR_invalid_channelid;
      continue;
    }
    if (const ResultCode error = m_Server.gates().canSubscribeChannel(lock, clientId, id); error != ERROR_ok) {
      lastError = error;
      continue;
    }
    // Also covers an id listed twice: the second pass finds the client subscribed and adds no
    // second record.
    if (channel->isSubscribed(clientId)) continue;
    channel->subscribeClient(client).ignore();  // not subscribed: can't be refused
    subscribed.push_back(id);
    m_Server.sendChannelClientList(id, clientId).ignore();  // both known, under the lock
    if (records++ != 0) notify.nextRecord();
    notify.addUInt64("cid", id);
    // Whole seconds the channel has been empty: empty since 5000 ms and now 12900 ms gives es=7.
    // The field is left out while m_emptySince is 0.
    if (channel->m_emptySince != 0) notify.addUInt64("es", (nowMs - channel->m_emptySince) / 1000);
  }
  // The clients now in view come with what the subscriber may do to them.
  m_Server.permissions().updateHintsForClientInChannel(clientId, subscribed);
  if (records != 0) m_Server.sendCommandToClient(m_Server.makeCommandPacket(notify, clientId), NOTIFY_VOICE_ONLY, 0);
  return lastError;
}

// Holds the lock while channelSubscribe takes it again on the same thread, so ServerLock has to
// stay re-entrant. Without a tree the id list is empty and channelSubscribe answers
// ERROR_invalid_clientid.
ResultCode ChannelOperations::channelSubscribeAll(uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  std::vector<uint64_t> ids;
  if (ChanClients* tree = m_Server.chanClients()) tree->getSubchannelIDs(ids);
  return channelSubscribe(clientId, ids);
}

ResultCode ChannelOperations::channelUnsubscribe(uint16_t clientId, const std::vector<uint64_t>& channelIds) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr) return ERROR_invalid_clientid;
  CommandBuilder notify("notifychannelunsubscribed");
  size_t records = 0;
  for (uint64_t id : channelIds) {
    Channel* channel = tree->getChannel(id);
    if (channel == nullptr) return ERROR_invalid_channelid;
    // The client's own channel and channels it isn't subscribed to are passed over without an
    // error, so neither gets a record in the notification.
    if (channel == client->getChannel() || !channel->isSubscribed(clientId)) continue;
    channel->unsubscribeClient(clientId).ignore();  // subscribed: can't miss
    if (records++ != 0) notify.nextRecord();
    notify.addUInt64("cid", id);
  }
  if (records != 0) m_Server.sendCommandToClient(m_Server.makeCommandPacket(notify, clientId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

// May pass every id the tree lists, because channelUnsubscribe itself leaves out the client's own
// channel. Here too the lock is taken twice on one thread.
ResultCode ChannelOperations::channelUnsubscribeAll(uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  std::vector<uint64_t> ids;
  if (ChanClients* tree = m_Server.chanClients()) tree->getSubchannelIDs(ids);
  return channelUnsubscribe(clientId, ids);
}
