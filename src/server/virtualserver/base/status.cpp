// The status variables of a virtual server and the names that log lines
// give its clients and channels.

#include <ctime>
#include <string>
#include <vector>

#include "common/chanclients/client_type.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

// The property flag of the values servergetvariables reports.
constexpr uint32_t kServerVariableFlag = 0x8;

std::string quoted(const std::string& text) { return "'" + text + "'"; }

}  // namespace

// Recounts everything from the table and the tree on each call instead of keeping running totals,
// and leaves the results in the server's own property set, where sendServerVariables then reads
// them.
void VirtualServerBase::updateServerStatusVariables() {
  ServerLock lock(*this);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // A clock set back before the start time gives 0 instead of wrapping the unsigned value: start
  // 1000 and now 1060 give 60, now 990 gives 0.
  setVariableAsUInt64(server_prop::virtualserver_uptime,
                      now > m_StartTime ? static_cast<uint64_t>(now - m_StartTime) : 0);

  // ServerQuery sessions on the server sit in the online table, voice
  // clients in the tree; a client is in one of the two.
  uint64_t clients = m_Clients.size();
  uint32_t queryClients = onlineQueryClientCount();
  uint32_t channels = 0;
  if (m_ChanClients) {
    clients += m_ChanClients->getClientCount();
    std::vector<uint16_t> ids;
    m_ChanClients->getClientIDList(ids);
    for (uint16_t id : ids) {
      const Client* client = m_ChanClients->getClient(id);
      // Query clients of the tree are added to those of the table, and both stay in the total as
      // well: two table entries with one query session plus three tree clients with one non-voice
      // client give 5 clients online and 2 query clients.
      if (client != nullptr && clientTypeOf(*client) != ClientType::Voice) ++queryClients;
    }
    std::vector<uint64_t> channelIds;
    m_ChanClients->getChannelIDList(channelIds);
    channels = static_cast<uint32_t>(channelIds.size());
  }
  setVariableAsUInt(server_prop::virtualserver_clientsonline, static_cast<uint32_t>(clients));
  setVariableAsUInt(server_prop::virtualserver_channelsonline, channels);
  setVariableAsUInt(server_prop::virtualserver_queryclientsonline, queryClients);
}

ResultCode VirtualServerBase::sendServerVariables(uint16_t clientId) {
  CommandBuilder updated("notifyserverupdated");
  {
    ServerLock lock(*this);
    const bool known = getClient(clientId) != nullptr || (m_ChanClients && m_ChanClients->getClient(clientId));
    if (!known) return ERROR_invalid_clientid;
    updateServerStatusVariables();
    updated.addToken(toParameterString(kServerVariableFlag, false));
  }
  // This function's own hold has ended, so the client may have left since the check; the packet is
  // then dropped and the result is still ERROR_ok.
  sendCommandToClient(makeCommandPacket(updated, clientId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

std::string VirtualServerBase::clientLogName(const Client* client) {
  ServerLock lock(*this);
  if (client == nullptr) return quoted("server") + "(id:0)";
  return quoted(client->getVariableAsString(client_prop::client_nickname)) +
         "(id:" + std::to_string(client->getDatabaseID()) + ")";
}

std::string VirtualServerBase::clientLogName(uint16_t clientId) {
  ServerLock lock(*this);
  if (const OnlineClient* listed = getClient(clientId)) {
    return quoted(listed->nickname) + "(id:" + std::to_string(listed->databaseId) + ")";
  }
  // Id 0 and ids found nowhere become a null client and so read as the server, 'server'(id:0).
  return clientLogName(m_ChanClients && clientId != 0 ? m_ChanClients->getClient(clientId) : nullptr);
}

std::string VirtualServerBase::channelLogName(const Channel* channel) {
  ServerLock lock(*this);
  if (channel == nullptr) return quoted("<error>") + "(id:<error>)";
  return quoted(channel->getVariableAsString(channel_prop::channel_name)) +
         "(id:" + std::to_string(channel->getChannelID()) + ")";
}

std::string VirtualServerBase::getChannelName(uint64_t channelId) {
  ServerLock lock(*this);
  // The result is the log form with quotes and id, such as 'Lobby'(id:5), not the bare name; an
  // unknown channel or a server without a tree gives the error text.
  return channelLogName(m_ChanClients ? m_ChanClients->getChannel(channelId) : nullptr);
}
