// What a voice client sees of the tree: the channel list after admission,
// the clients of a channel it starts to see, and a channel's description on
// request. Everything is read under the lock and sent after its release, so
// a slow send never holds the server.

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/time/steady_clock.h"
#include "log/log.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";
// Channel-list lines per packet after the client's own path.
constexpr int kChannelsPerPacket = 4;
constexpr uint16_t kReasonChannelView = 2;
constexpr uint16_t kReasonDescription = 9;
// The property flag of channel_description, which travels apart from the list.
constexpr uint32_t kDescriptionFlag = 0x4;

}  // namespace

ResultCode VirtualServerBase::sendChannelList(uint16_t clientId) {
  CommandBuilder path("channellist");
  uint64_t clientChannelId = 0;
  std::unordered_set<uint64_t> sent;
  {
    ServerLock lock(*this);
    const uint64_t nowMs = steadyNowMs();
    Client* client = m_ChanClients ? m_ChanClients->getClient(clientId) : nullptr;
    if (client == nullptr || client->getChannel() == nullptr) return ERROR_invalid_clientid;
    clientChannelId = client->getChannel()->getChannelID();
    std::vector<uint64_t> ids;
    m_ChanClients->getChannelPathList(clientChannelId, ids);
    // The path runs from the client's channel up; the list goes top down.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
      m_ChanClients->appendChannelString(path, *it, nowMs);
      path.nextRecord();
      sent.insert(*it);
    }
  }
  sendCommandToClient(makeCommandPacket(path, clientId), NOTIFY_VOICE_ONLY, 0);
  // A client or channel gone since the lookup above needs no list.
  sendChannelClientList(clientChannelId, clientId).ignore();

  std::vector<std::unique_ptr<OutgoingPacket>> rest;
  {
    ServerLock lock(*this);
    if (!m_ChanClients) return ERROR_ok;
    std::vector<uint64_t> ids;
    m_ChanClients->getSubchannelIDs(ids);
    CommandBuilder packet("channellist");
    int lines = 0;
    for (uint64_t id : ids) {
      if (sent.count(id)) continue;
      m_ChanClients->appendChannelString(packet, id, 0);
      packet.nextRecord();
      if (++lines == kChannelsPerPacket) {
        rest.push_back(makeCommandPacket(packet, clientId));
        packet.reset("channellist");
        lines = 0;
      }
    }
    if (lines > 0) rest.push_back(makeCommandPacket(packet, clientId));
  }
  for (auto& packet : rest) sendCommandToClient(std::move(packet), NOTIFY_VOICE_ONLY, 0);
  sendCommandToClient(makeCommandPacket(CommandBuilder("channellistfinished"), clientId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

ResultCode VirtualServerBase::sendChannelClientList(uint64_t channelId, uint16_t clientId) {
  CommandBuilder view;
  {
    ServerLock lock(*this);
    Channel* channel = m_ChanClients ? m_ChanClients->getChannel(channelId) : nullptr;
    if (channel == nullptr) {
      logMessage("sendChannelClientList() invalid channelID", LOG_ERROR, kLogChannel, m_ServerId);
      return ERROR_invalid_channelid;
    }
    if (m_ChanClients->getClient(clientId) == nullptr) {
      logMessage("sendChannelClientList() invalid clientID", LOG_ERROR, kLogChannel, m_ServerId);
      return ERROR_invalid_clientid;
    }
    if (!channel->hasClients()) return ERROR_ok;
    buildClientEnterView(view, 0, channelId, kReasonChannelView, "", channel->getClientListEntries());
  }
  sendCommandToClient(makeCommandPacket(view, clientId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

ResultCode VirtualServerBase::channelGetDescription(uint16_t clientId, uint64_t channelId) {
  CommandBuilder edited("notifychanneledited");
  {
    ServerLock lock(*this);
    if (clientId == 0 || !m_ChanClients || m_ChanClients->getClient(clientId) == nullptr) {
      return ERROR_invalid_clientid;
    }
    const ResultCode error = canViewChannelDescription(clientId, channelId);
    if (error != ERROR_ok) return error;
    Channel* channel = m_ChanClients->getChannel(channelId);
    if (channel == nullptr) return ERROR_invalid_channelid;
    edited.addUInt64("cid", channelId);
    edited.addToken(channel->toParameterString(kDescriptionFlag, false));
    edited.addUShort("reasonid", kReasonDescription);
  }
  sendCommandLowToClient(makeCommandLowPacket(edited, clientId));
  return ERROR_ok;
}
