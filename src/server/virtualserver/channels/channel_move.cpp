// Moving a channel with its subtree under another parent (0: the top
// level). The clients inside take the channel groups they now inherit, and
// temporary ancestors the channel left empty behind go.

#include <string>
#include <vector>

#include "common/chanclients/chanclients.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "log/log.h"
#include "server/database/database_transaction.h"
#include "server/virtualserver/channels/channel_operations.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/groups/group_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr uint16_t kReasonMoved = 1;

}  // namespace

// Every check comes before the transaction. Once that is committed the move stands, so an error
// returned from a later step does not mean that the channel stayed where it was.
ResultCode ChannelOperations::channelMove(uint64_t channelId, uint64_t newParentId, uint64_t order,
                                          uint16_t invokerId) {
  using namespace channel_prop;
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = nullptr;
  const Channel* channel = nullptr;
  std::string invokerName;
  if (const ResultCode error = takeInvokerAndChannel(invokerId, channelId, invokerName, tree, channel);
      error != ERROR_ok)
    return error;
  // Read before the move, since afterwards the channel's parent is the new one. The walk keeps an
  // id rather than the pointer because deletions below can remove channels from the tree.
  const Channel* oldParent = channel->getParentChannel();
  uint64_t walkId = oldParent != nullptr ? oldParent->getChannelID() : 0;
  if (newParentId != 0 && tree->getChannel(newParentId) == nullptr) return ERROR_invalid_channelid;
  if (const ResultCode error = m_Server.gates().canMoveChannel(lock, invokerId, channelId, newParentId);
      error != ERROR_ok)
    return error;

  // The parent and the order as one transaction; the tree moves the channel
  // only once it is committed.
  ChannelChangeResult moved;
  {
    // The inner block ends the transaction before clients are told and before any ancestor is
    // deleted.
    DatabaseTransaction transaction;
    ResultCode stored = transaction.opened();
    if (stored.ok()) {
      // The commit is handed to the tree as a callback, so storing and moving succeed or fail
      // together; the outcome comes back in `moved.error`.
      moved = tree->moveChannel(channelId, newParentId, order, [&] { return transaction.commit(); });
      stored = moved.error;
    }
    // Leaves before anything is marked as changed or announced, so clients never hear of a move
    // that was not stored.
    if (stored.failed()) return stored;
  }
  m_Server.markChannelIdsChanged(moved.affectedChannelIDs);
  std::string invokerFields;
  CommandBuilder notify("notifychannelmoved");
  notify.addUInt64("cid", channelId);
  notify.addUInt64("cpid", newParentId);
  notify.addUInt64("order", order);
  notify.addUShort("reasonid", kReasonMoved);
  notify.addToken(m_Server.addInvokerFields(invokerFields, invokerId, invokerName));
  m_Server.notifyEveryone(notify, NOTIFY_CHANNEL, channelId);
  // An error here ends the call with the move already stored and announced, and the ancestors left
  // behind are then not looked at.
  if (const ResultCode error = refreshMovedChannelGroups(invokerId, channelId); error != ERROR_ok) return error;

  // Temporary ancestors left without clients go, up to the first lasting
  // or occupied one; one with a delete delay is left to the delayed removal.
  while (walkId != 0) {
    // Looked up by id in each round, because the deletion in the round before may have changed the
    // tree.
    Channel* ancestor = tree->getChannel(walkId);
    if (ancestor == nullptr || ancestor->getVariableAsBool(channel_flag_permanent) ||
        ancestor->getVariableAsBool(channel_flag_semi_permanent) || !isChannelFamilyEmpty(*ancestor))
      break;
    const int32_t delay = ancestor->getVariableAsInt(channel_delete_delay);
    const Channel* next = ancestor->getParentChannel();
    const uint64_t leftBehind = walkId;
    // The delay and the next id are taken from the ancestor before channelDelete runs, as
    // `ancestor` and `next` may not be used after it. `leftBehind` holds the id to delete while
    // `walkId` already points one level up. The deletion runs as invoker 0 and without force, so
    // the mover's own delete rights don't matter.
    walkId = next != nullptr ? next->getChannelID() : 0;
    // The move stands; an ancestor that can't go now goes with the next
    // removal of empty channels.
    if (delay == 0) logRefusedRemoval(leftBehind, channelDelete(leftBehind, 0, false));
  }
  return ERROR_ok;
}

ResultCode ChannelOperations::refreshMovedChannelGroups(uint16_t invokerId, uint64_t channelId) {
  VirtualServer::ServerLock lock(m_Server);
  if (invokerId == 0 || !m_Server.isClientOnline(invokerId)) return ERROR_invalid_clientid;
  ChanClients* tree = m_Server.chanClients();
  const Channel* moved = tree != nullptr ? tree->getChannel(channelId) : nullptr;
  // A channel that is gone by now has no clients to update, which is not an error.
  if (moved == nullptr) return ERROR_ok;
  std::vector<uint64_t> subtree;
  moved->getSubchannelIDs(subtree);
  // The moved channel joins its subchannels in the list, since clients sitting directly in it can
  // inherit a different group as well.
  subtree.push_back(channelId);
  for (uint64_t id : subtree) {
    const Channel* channel = tree->getChannel(id);
    if (channel == nullptr) continue;
    std::vector<uint16_t> inside;
    channel->getClientIDs(inside);
    // Walks a copy of the client ids, so the group updates don't disturb the loop. A failure is
    // logged and the next client still gets its turn; the method then returns ERROR_ok all the
    // same.
    for (uint16_t clientId : inside) {
      if (const ResultCode error = showInheritedChannelGroup(invokerId, clientId); error != ERROR_ok) {
        logMessage("channelmove channelgroup update error: " + std::string(getErrorMessageText(error)), LOG_ERROR,
                   "VirtualServer", m_Server.getServerID());
      }
    }
  }
  return ERROR_ok;
}

ResultCode ChannelOperations::showInheritedChannelGroup(uint16_t invokerId, uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  const Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr || client->getChannel() == nullptr) return ERROR_ok;
  const auto [sourceChannel, group] =
      m_Server.permissions().getClientChannelGroup(client->getChannel()->getChannelID(), client->getDatabaseID());
  // The group and the channel it comes from must both match before the update is skipped. A client
  // that held group 8 from channel 5 and now gets group 8 from channel 2 is still updated, because
  // the source it shows would be out of date.
  if (group == client->getVariableAsUInt64(client_prop::client_channel_group_id) &&
      sourceChannel == client->getVariableAsUInt64(client_prop::client_channel_group_inherited_channel_id))
    return ERROR_ok;
  // Passes the channel the group comes from, which can be an ancestor of the one the client sits
  // in.
  return m_Server.groups().applyClientChannelGroup(invokerId, client->getDatabaseID(), sourceChannel, group, true);
}
