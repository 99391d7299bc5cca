// The server's own edits of channel properties (forced silence, properties
// that follow channel permissions): applied to the tree and told to every
// client with the server as the invoker.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr uint16_t kReasonEdited = 10;
constexpr uint32_t kSentToClients = 0x2;

}  // namespace

uint32_t VirtualServer::editChannelAsServer(uint64_t channelId, const Variables& changes) {
  ServerLock lock(*this);
  ChanClients* tree = chanClients();
  if (tree == nullptr || tree->getChannel(channelId) == nullptr) return ERROR_invalid_channelid;
  ChannelChangeResult result = tree->editChannel(channelId, changes);
  if (result.error != ERROR_ok) return result.error;
  markChannelIdsChanged(result.affectedChannelIDs);
  markChannelChanged(channelId);
  CommandBuilder edited("notifychanneledited");
  edited.addUInt64("cid", channelId);
  edited.addUShort("reasonid", kReasonEdited);
  std::string invoker;
  edited.addToken(addInvokerFields(invoker, 0, "Server"));
  edited.addToken(changes.toParameterString(kSentToClients, true));
  std::vector<uint16_t> ids = onlineClientIds();
  tree->getClientIDList(ids);
  for (uint16_t id : ids) sendCommandToClient(makeCommandPacket(edited, id), NOTIFY_CHANNEL, channelId);
  return ERROR_ok;
}
