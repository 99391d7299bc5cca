/*
 * Builds, changes and searches the channel tree of one virtual server. m_ChannelList owns the
 * Channel objects by id, while each container links its subchannels by plain pointer and finds
 * them by name, so a channel has to enter both. The public changes check the request against the
 * current tree first, then store the new values and call commit, and link or move channels in
 * memory only after that. The default channel id and the set of possibly empty channels are
 * updated in that last stage, together with the list of affected ids.
 */
#include "common/chanclients/chanclients.h"

#include <unordered_set>

#include "common/chanclients/tree_clock.h"
#include "common/custom_file_helpers.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/number_conversions.h"
#include "common/variables/channel_properties.h"
#include "log/log.h"

using namespace channel_prop;

namespace {
constexpr const char* kChannel = "ChanClients";

bool isPermanent(const Variables& v) { return v.getVariableAsBool(channel_flag_permanent); }
bool isSemiPermanent(const Variables& v) { return v.getVariableAsBool(channel_flag_semi_permanent); }
}  // namespace

// Adds the channels in list order and reports through error. On an early return the channels added
// so far stay in the tree, so the caller has to look at error before using the object. A channel
// the tree refuses, such as one with a duplicate id, is logged and skipped without failing the
// load.
ChanClients::ChanClients(TreeStorage& storage, uint64_t serverId, std::vector<ChannelTreeEntry> channels,
                         ResultCode& error)
    : ChannelContainer(nullptr), m_Storage(storage), m_ServerID(serverId), m_clientIDCache(storage, serverId) {
  // All given ids are collected before the first one is assigned, so an assigned id can't collide
  // with a channel further down the list. With the ids 0, 2, 0 the first entry gets 1 and the
  // third tries 2, finds it used and gets 3.
  std::unordered_set<uint64_t> usedIds;
  for (const auto& params : channels) {
    if (params.channelId != 0) usedIds.insert(params.channelId);
  }
  uint64_t lastAssigned = 0;
  for (auto& params : channels) {
    uint64_t id = params.channelId;
    if (id == 0) {
      id = lastAssigned + 1;
      while (usedIds.count(id)) ++id;
      usedIds.insert(id);
      lastAssigned = id;
    }
    ChannelContainer* parent = this;
    if (params.parentChannelId != 0) {
      // Finds only channels that are already added. A child of a channel that was skipped below
      // therefore ends the whole load here.
      parent = getChannel(params.parentChannelId);
      if (!parent) {
        error = ERROR_invalid_channelid;
        return;
      }
    }
    auto channel = std::make_unique<Channel>(m_Storage, m_ServerID, id, parent, std::move(params.properties));
    bool isDefault = channel->getVariableAsBool(channel_flag_default);
    if (isDefault && m_defaultChannelID != 0) {
      logMessage("ChanClients() duplicate default channel", LOG_ERROR, kChannel, m_ServerID);
      error = ERROR_can_not_delete_default_channel;
      return;
    }
    // The pointer outlives the move of its owner, but not a failed add, which destroys the
    // channel; the failure branch leaves this round before raw is used again.
    Channel* raw = channel.get();
    ResultCode added = addChannelToTree(std::move(channel));
    if (added != ERROR_ok) {
      logMessage(
          "ChanClients() unable to add channel(ID: " + std::to_string(id) + "), Error was: " + getErrorMessage(added),
          LOG_ERROR, kChannel, m_ServerID);
      continue;
    }
    if (isDefault) m_defaultChannelID = id;
    if (raw->getVariableAsString(channel_unique_identifier).empty()) {
      raw->setTextVariable(channel_unique_identifier, generateUuidString());
      // The channel serves with its new identifier either way; unstored, it
      // gets another one at the next start.
      if (const ResultCode saved = raw->saveProperties(); saved != ERROR_ok)
        logMessage("ChanClients() unable to store the new unique identifier of channel(ID: " + std::to_string(id) +
                       "), Error was: " + getErrorMessage(saved),
                   LOG_ERROR, kChannel, m_ServerID);
    }
  }
  error = ERROR_ok;
}

// Clients are destroyed first, while the channels they point to still exist. The ids are copied
// into a vector because the channels are then erased one by one, and walking the tree or the map
// during that would use links that are going away.
ChanClients::~ChanClients() {
  for (auto& [id, entry] : m_ClientList) entry.m_pClient.reset();
  std::vector<uint64_t> ids;
  collectSubchannelIDs(ids);
  m_emptyDelayedChannels.clear();
  for (uint64_t id : ids) m_ChannelList.erase(id);
}

// Links the channel into its parent first and hands it to m_ChannelList only when that worked, so
// a refused channel is in neither place.
ResultCode ChanClients::addChannelToTree(std::unique_ptr<Channel> channel) {
  // A channel that fails here is destroyed on return; it was never linked.
  if (!channel || m_ChannelList.count(channel->getChannelID())) return ERROR_invalid_channelid;
  ChannelContainer* parent = channel->getParentContainer();
  // The root is the one container that isn't a Channel, so the cast holds for every other parent.
  // The parent must already be in the list.
  if (parent != this && !m_ChannelList.count(static_cast<Channel*>(parent)->getChannelID())) {
    return ERROR_invalid_channelid;
  }
  if (const ResultCode error = parent->addSubchannel(channel.get()); error.failed()) return error;
  uint64_t id = channel->getChannelID();
  m_ChannelList[id] = std::move(channel);
  return ERROR_ok;
}

Channel* ChanClients::getChannel(uint64_t channelId) const {
  auto it = m_ChannelList.find(channelId);
  return it == m_ChannelList.end() ? nullptr : it->second.get();
}

// Id 0 stands for the top level and gives this object itself; an unknown id gives null. The cast
// is needed because callers change the container they get from this const lookup.
ChannelContainer* ChanClients::containerOf(uint64_t channelId) const {
  if (channelId == 0) return const_cast<ChanClients*>(this);
  return getChannel(channelId);
}

bool ChanClients::isDescendantOrSelf(const Channel* candidate, const Channel* ancestor) const {
  for (const Channel* c = candidate; c; c = c->getParentChannel()) {
    if (c == ancestor) return true;
  }
  return false;
}

// Changes memory only. The callers store the cleared flag themselves, and only for a previous
// default channel that is permanent.
void ChanClients::clearDefaultFlag(Channel* previous) { previous->setVariableAsBool(channel_flag_default, false); }

// The new channel is owned by the local pointer until the last step, so each error return destroys
// it. A previous default channel loses its flag before commit, and the later error paths give it
// back; m_defaultChannelID itself moves only once the new channel is linked.
ChannelChangeResult ChanClients::createChannel(uint64_t channelId, uint64_t parentId, const Variables& properties,
                                               const CommitStored& commit) {
  ChannelChangeResult result;
  ChannelContainer* parent = containerOf(parentId);
  if (!parent || channelId == 0 || m_ChannelList.count(channelId)) {
    result.error = ERROR_invalid_channelid;
    return result;
  }
  auto channel = std::make_unique<Channel>(m_Storage, m_ServerID, channelId, parent, properties);
  if (channel->getVariableAsString(channel_unique_identifier).empty())
    channel->setTextVariable(channel_unique_identifier, generateUuidString());
  Channel* raw = channel.get();
  // Stored before the tree takes it: a refused save leaves the tree as it
  // was (the caller's transaction takes back what was written).
  if ((result.error = raw->saveProperties()) != ERROR_ok) return result;
  Channel* previous = nullptr;
  if (raw->getVariableAsBool(channel_flag_default)) {
    previous = m_defaultChannelID ? getChannel(m_defaultChannelID) : nullptr;
    if (previous) {
      // saveProperties takes no values and writes what the channel holds, so the flag has to be
      // cleared in memory before the call and set again when the write is refused.
      clearDefaultFlag(previous);
      if (isPermanent(*previous) && (result.error = previous->saveProperties()) != ERROR_ok) {
        previous->setVariableAsBool(channel_flag_default, true);
        return result;
      }
    }
  }
  if (commit && (result.error = commit()) != ERROR_ok) {
    if (previous) previous->setVariableAsBool(channel_flag_default, true);
    return result;
  }
  if (const ResultCode error = parent->addSubchannel(raw); error.failed()) {
    if (previous) previous->setVariableAsBool(channel_flag_default, true);
    result.error = error;
    return result;
  }
  if (raw->getVariableAsBool(channel_flag_default)) m_defaultChannelID = channelId;
  // A failure is logged inside; the channel serves without a file directory.
  createChannelDirectory(raw).ignore();
  if (Channel* parentChannel = raw->getParentChannel())
    result.affectedChannelIDs.push_back(parentChannel->getChannelID());
  if (Channel* below = raw->getNextSibling()) result.affectedChannelIDs.push_back(below->getChannelID());
  result.affectedChannelIDs.push_back(channelId);
  // Added without asking hasDeleteDelay, since a new channel starts without clients and the
  // remover checks again.
  m_emptyDelayedChannels.insert(raw);
  m_ChannelList[channelId] = std::move(channel);
  return result;
}

ChannelChangeResult ChanClients::editChannel(uint64_t channelId, const Variables& changes, const CommitStored& commit) {
  ChannelChangeResult result;
  Channel* channel = getChannel(channelId);
  if (!channel) {
    result.error = ERROR_invalid_channelid;
    return result;
  }
  // The changes are tried on a copy, so all checks and writes below see the complete future
  // property set while the live channel still has its old values.
  Variables copy(*channel);
  copy.applyChanges(changes);
  if ((result.error = Channel::checkChangedVariables(copy)) != ERROR_ok) return result;
  Channel* parentChannel = channel->getParentChannel();
  if (parentChannel && !m_ChannelList.count(parentChannel->getChannelID())) {
    result.error = ERROR_invalid_channelid;
    return result;
  }
  ChannelContainer* parent = channel->getParentContainer();
  bool nameChanged = changes.isVariableChanged(channel_name);
  if (nameChanged && parent->findSubchannelByName(copy.getVariableAsString(channel_name)) != 0) {
    result.error = ERROR_channel_name_is_already_in_use;
    return result;
  }
  // Permanence against the direct subchannels and the parent.
  bool wasPermanent = isPermanent(*channel), wasSemi = isSemiPermanent(*channel);
  bool nowPermanent = isPermanent(copy), nowSemi = isSemiPermanent(copy);
  bool anyPermanentChild = false, anyLastingChild = false;
  for (const auto& [id, child] : channel->getSubchannels()) {
    anyPermanentChild |= isPermanent(*child);
    anyLastingChild |= isPermanent(*child) || isSemiPermanent(*child);
  }
  bool nowTemporary = !nowPermanent && !nowSemi;
  // A channel may not last longer than its parent. A permanent channel with a permanent child
  // can't become semi-permanent, but with only semi-permanent children it can. Neither kind can
  // become temporary above a permanent or semi-permanent child, and a channel can become permanent
  // only at the top level or under a permanent parent.
  if ((wasPermanent && nowSemi && anyPermanentChild) ||
      ((wasPermanent || wasSemi) && nowTemporary && anyLastingChild) ||
      (!wasPermanent && nowPermanent && parentChannel && !isPermanent(*parentChannel))) {
    result.error = ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel;
    return result;
  }
  // The default flag can't simply be switched off, which would leave the server without a default
  // channel. It moves when another channel is given the flag.
  if (m_defaultChannelID == channelId && !copy.getVariableAsBool(channel_flag_default)) {
    result.error = ERROR_invalid_channel_flags;
    return result;
  }
  uint64_t newOrder = copy.getVariableAsUInt64(channel_order);
  if (!parent->isValidChannelOrder(newOrder) || newOrder == channelId) {
    result.error = ERROR_invalid_channel_order;
    return result;
  }

  // The old name, order and delay are read now because applyChanges overwrites them, and the
  // relinking below compares against them.
  std::string oldName = channel->getVariableAsString(channel_name);
  uint64_t oldOrder = channel->getVariableAsUInt64(channel_order);
  bool hadDelay = channel->hasDeleteDelay();
  // Stored before the tree changes: a refused save leaves it as it was (the
  // caller's transaction takes back what was written).
  if ((result.error = channel->storeProperties(copy)) != ERROR_ok) return result;
  // The first argument is the channel leaving its place, the second the one arriving at the new
  // order; here they are the same. An order names the sibling above. With A, B, C in a row, moving
  // B to order 0 makes A follow B and C follow A, so both siblings need a new stored order.
  if (newOrder != oldOrder && (result.error = ChannelContainer::storeSiblingOrders(
                                   parent->siblingOrdersAfter(channel, channel, newOrder))) != ERROR_ok)
    return result;
  Channel* previousDefault = nullptr;
  const bool becomesDefault = copy.getVariableAsBool(channel_flag_default) && m_defaultChannelID != channelId;
  if (becomesDefault) {
    previousDefault = m_defaultChannelID ? getChannel(m_defaultChannelID) : nullptr;
    if (previousDefault && isPermanent(*previousDefault)) {
      // The cleared flag is stored from a copy, so the previous default channel keeps its flag in
      // memory if this write or the commit is refused.
      Variables cleared(*previousDefault);
      cleared.setVariableAsBool(channel_flag_default, false);
      if ((result.error = previousDefault->storeProperties(cleared)) != ERROR_ok) return result;
    }
  }
  if (commit && (result.error = commit()) != ERROR_ok) return result;
  if (becomesDefault) {
    m_defaultChannelID = channelId;
    if (previousDefault) clearDefaultFlag(previousDefault);
  }
  channel->applyChanges(changes);
  if (nameChanged) parent->renameSubchannel(oldName, channel->getVariableAsString(channel_name));
  if (newOrder != oldOrder) {
    // The sibling below is read before unlinking, while the channel still has its old neighbours.
    // It and the sibling below the new place both get a different order, so both are reported.
    Channel* belowBefore = channel->getNextSibling();
    parent->unlinkSubchannel(channel);
    if (belowBefore) result.affectedChannelIDs.push_back(belowBefore->getChannelID());
    parent->linkSubchannel(newOrder, channel);
    if (Channel* belowNow = channel->getNextSibling()) result.affectedChannelIDs.push_back(belowNow->getChannelID());
  }
  bool hasDelay = channel->hasDeleteDelay();
  if (hadDelay && !hasDelay) m_emptyDelayedChannels.erase(channel);
  // The channel became temporary, not empty, at this moment, so its empty time is kept and its
  // parents are left alone. With someone in its family the call does nothing.
  if (!hadDelay && hasDelay) markChannelEmpty(channel, {.setTime = false, .walkUp = false});
  result.affectedChannelIDs.push_back(channelId);
  return result;
}

// Takes only a channel without subchannels and clients, so no child or client is left pointing at
// the destroyed object.
ChannelChangeResult ChanClients::deleteChannel(uint64_t channelId, const CommitStored& commit) {
  ChannelChangeResult result;
  Channel* channel = getChannel(channelId);
  if (!channel) {
    result.error = ERROR_invalid_channelid;
    return result;
  }
  if (!channel->getSubchannels().empty() || channel->hasClients()) {
    result.error = ERROR_channel_not_empty;
    return result;
  }
  if (channel->getVariableAsBool(channel_flag_default)) {
    result.error = ERROR_can_not_delete_default_channel;
    return result;
  }
  // The sibling below takes the order of the channel's place first.
  if ((result.error = ChannelContainer::storeSiblingOrders(
           channel->getParentContainer()->siblingOrdersAfter(channel, nullptr, 0))) != ERROR_ok)
    return result;
  if (commit && (result.error = commit()) != ERROR_ok) return result;
  // The neighbours are read before the erase below, which destroys the channel.
  if (Channel* below = channel->getNextSibling()) result.affectedChannelIDs.push_back(below->getChannelID());
  if (Channel* parent = channel->getParentChannel()) result.affectedChannelIDs.push_back(parent->getChannelID());
  result.affectedChannelIDs.push_back(channelId);
  m_emptyDelayedChannels.erase(channel);
  // The periodic removal resumes at this pointer, which would otherwise dangle after the erase.
  if (m_emptyScanCursor == channel) m_emptyScanCursor = nullptr;
  m_ChannelList.erase(channelId);
  return result;
}

ChannelChangeResult ChanClients::moveChannel(uint64_t channelId, uint64_t newParentId, uint64_t order,
                                             const CommitStored& commit) {
  ChannelChangeResult result;
  Channel* channel = getChannel(channelId);
  if (!channel) {
    result.error = ERROR_invalid_channelid;
    return result;
  }
  Channel* oldParent = channel->getParentChannel();
  // A move needs a different parent, with 0 compared as the top level. A new order under the same
  // parent goes through editChannel instead.
  if (newParentId == (oldParent ? oldParent->getChannelID() : 0)) {
    result.error = ERROR_already_member_of_channel;
    return result;
  }
  ChannelContainer* newContainer = containerOf(newParentId);
  if (!newContainer) {
    result.error = ERROR_invalid_channelid;
    return result;
  }
  if (newContainer->findSubchannelByName(channel->getVariableAsString(channel_name)) != 0) {
    result.error = ERROR_channel_name_is_already_in_use;
    return result;
  }
  Channel* newParent = newParentId ? getChannel(newParentId) : nullptr;
  if (newParent) {
    bool pPerm = isPermanent(*newParent), pSemi = isSemiPermanent(*newParent);
    bool cPerm = isPermanent(*channel), cSemi = isSemiPermanent(*channel);
    // The same permanence rule as in editChannel, seen from the new parent: a semi-permanent
    // parent takes no permanent channel, and a temporary parent takes only temporary ones. The top
    // level takes all kinds.
    if ((pSemi && cPerm) || (!pPerm && !pSemi && (cPerm || cSemi))) {
      result.error = ERROR_permanent_channel_can_not_be_child_of_non_permanent_channel;
      return result;
    }
  }
  if (!newContainer->isValidChannelOrder(order)) {
    result.error = ERROR_invalid_channel_order;
    return result;
  }
  // Moving a channel under itself or one of its own descendants would cut that branch off from the
  // root and close it into a ring.
  if (newParent && isDescendantOrSelf(newParent, channel)) {
    result.error = ERROR_invalid_channelid;
    return result;
  }

  // The new parent, the order and the orders of the siblings below the old
  // and the new place are stored before the tree changes: a refused write
  // leaves it as it was (the caller's transaction takes back what was
  // written).
  ChannelContainer* oldContainer = channel->getParentContainer();
  // Each step runs only when the one before it succeeded, so the first failure is the error
  // returned and commit never follows a refused write.
  ResultCode stored = channel->storeParent(newParentId);
  if (stored.ok()) stored = channel->storeOrder(order);
  if (stored.ok()) stored = ChannelContainer::storeSiblingOrders(oldContainer->siblingOrdersAfter(channel, nullptr, 0));
  if (stored.ok())
    stored = ChannelContainer::storeSiblingOrders(newContainer->siblingOrdersAfter(nullptr, channel, order));
  if (stored.ok() && commit) stored = commit();
  if ((result.error = stored) != ERROR_ok) return result;
  if (Channel* below = channel->getNextSibling()) result.affectedChannelIDs.push_back(below->getChannelID());
  // The channel is a subchannel of its container: the removal can't miss.
  oldContainer->removeSubchannel(channelId).ignore();
  // insertSubchannel is given no order, so the channel must carry the new one before the call.
  channel->setVariableAsUInt64(channel_order, order);
  // Checked above: the name is free there, the order one of its subchannels.
  newContainer->insertSubchannel(channel);
  if (Channel* below = channel->getNextSibling()) result.affectedChannelIDs.push_back(below->getChannelID());
  channel->setParentContainer(newContainer);
  result.affectedChannelIDs.push_back(channelId);
  if (newParent) result.affectedChannelIDs.push_back(newParentId);
  if (oldParent) result.affectedChannelIDs.push_back(oldParent->getChannelID());
  // Only a moved branch with clients in it changes whether the parents count as empty. The old
  // parent may have lost its last clients, while the new parent and everything above it are now in
  // use.
  if (!channel->isFamilyEmpty(nullptr)) {
    if (oldParent) markChannelEmpty(oldParent);
    if (newParent) markChannelUsed(newParent);
  }
  return result;
}

bool ChanClients::appendChannelString(CommandBuilder& out, uint64_t channelId, uint64_t nowMs) const {
  Channel* channel = getChannel(channelId);
  if (!channel) {
    logMessage("appendChannelString() invalid ID", LOG_ERROR, kChannel, m_ServerID);
    return false;
  }
  channel->appendListEntry(out);
  // Both times are in milliseconds and the result is cut to whole seconds: 12500 minus 10000 gives
  // 2. An empty time of 0 means the channel isn't counted as empty, and nothing is added.
  if (nowMs != 0 && channel->m_emptySince != 0) out.addUInt64("es", (nowMs - channel->m_emptySince) / 1000);
  return true;
}

void ChanClients::getChannelIDList(std::vector<uint64_t>& ids) const {
  for (const auto& entry : m_ChannelList) ids.push_back(entry.first);
}

void ChanClients::getChannelPathList(uint64_t channelId, std::vector<uint64_t>& ids) const {
  if (!ids.empty()) {
    // This is only logged; the ids are still appended after those already in the list.
    logMessage("getChannelPathList() got a list that is not empty", LOG_CRITICAL, kChannel, m_ServerID);
  }
  Channel* channel = getChannel(channelId);
  if (!channel) {
    logMessage("getChannelPathList() channel does not exist", LOG_ERROR, kChannel, m_ServerID);
    return;
  }
  for (Channel* c = channel; c; c = c->getParentChannel()) ids.push_back(c->getChannelID());
}

uint64_t ChanClients::findChannelByPath(const std::string& path) const {
  // A leading slash with text after it is always read as an id, so "/lobby" gives 0 and is not
  // searched as a name.
  if (path.size() > 1 && path[0] == '/') {
    std::error_code ec;
    uint64_t id = strings::to_uint64(std::string_view(path).substr(1), ec);
    if (ec) return 0;
    return getChannel(id) ? id : 0;
  }
  std::string rest = path;
  const ChannelContainer* container = this;
  uint64_t found = 0;
  // Each round takes one element off rest and looks it up in the container found before. For "a/b"
  // that is a at the top level, then b inside a. A missing element ends the search, so a partial
  // match is never returned.
  do {
    std::string element = splitFirstPathElement(rest);
    found = container->findSubchannelByName(element);
    if (found == 0) return 0;
    container = getChannel(found);
  } while (!rest.empty());
  return found;
}

// ERROR_ok means the directory was created or the channel has no path;
// ERROR_database_no_modifications means it was there already.
ResultCode ChanClients::createChannelDirectory(Channel* channel) {
  KL3_ASSERT(channel != 0, kChannel, "");
  std::string path = channel->getVariableAsString(channel_filepath);
  if (path.empty()) return ERROR_ok;
  if (CustomFileHelpers::isDirectory(path)) return ERROR_database_no_modifications;
  ResultCode error = CustomFileHelpers::createDirectory(path);
  // The directory can appear between the check above and the creation, which counts as already
  // there.
  if (error == ERROR_file_already_exists) return ERROR_database_no_modifications;
  if (error == ERROR_ok) return ERROR_ok;
  logMessage("Unable to create virtualserver channel(cid: " + std::to_string(channel->getChannelID()) +
                 ") filetransfer directory : " + path,
             LOG_ERROR, kChannel, m_ServerID);
  // The path is cleared in memory, so later users of the property see a channel without a
  // directory. Nothing is stored here.
  channel->setTextVariable(channel_filepath, "");
  return ERROR_invalid_file_path;
}
