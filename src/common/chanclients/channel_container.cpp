/*
 * Keeps the direct subchannels of a channel or of the root in three structures that must change
 * together: a map by id, an index from name to id, and a linked list in display order whose links
 * sit in the channels themselves. A channel's channel_order is the id of the sibling directly
 * above it, or 0 for the first, so adding or removing one channel also changes the order of the
 * sibling below. An addition is checked, then the changed sibling order is stored, and memory is
 * changed last. Removal works on memory alone.
 */
#include "common/chanclients/channel_container.h"

#include <utility>

#include "common/chanclients/channel.h"
#include "common/ids/error_codes.h"
#include "common/variables/channel_properties.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "ChanContain";
}

ChannelContainer::ChannelContainer(ChannelContainer* parent) : m_pParentContainer(parent) {}

ChannelContainer::~ChannelContainer() {
  // Children are destroyed before their parents.
  KL3_ASSERT(m_SubchannelList.empty(), kChannel, "");
}

ResultCode ChannelContainer::checkSubchannel(const Channel* channel) const {
  if (const ResultCode error = Channel::checkChangedVariables(*channel); error.failed()) return error;
  // The order has to name a channel already in this container, or be 0. Names need to be unique
  // among siblings only, and 0 from the name lookup means the name is free.
  if (!isValidChannelOrder(channel->getVariableAsUInt64(channel_prop::channel_order)))
    return ERROR_invalid_channel_order;
  if (findSubchannelByName(channel->getVariableAsString(channel_prop::channel_name)) != 0)
    return ERROR_channel_name_is_already_in_use;
  return ERROR_ok;
}

ResultCode ChannelContainer::addSubchannel(Channel* channel) {
  // A virtual call: under a parent that is a Channel the permanence rule is applied as well.
  if (const ResultCode error = checkSubchannel(channel); error.failed()) return error;
  const uint64_t order = channel->getVariableAsUInt64(channel_prop::channel_order);
  // A failed write returns before any list is touched, so the tree in memory stays as it was.
  if (const ResultCode stored = storeSiblingOrders(siblingOrdersAfter(nullptr, channel, order)); stored.failed())
    return stored;
  insertSubchannel(channel);
  return ERROR_ok;
}

// Checks nothing: a name already in use would overwrite the sibling's index entry. Linking comes
// first, while the map does not yet hold the channel, so it can't be found as its own predecessor.
void ChannelContainer::insertSubchannel(Channel* channel) {
  linkSubchannel(channel->getVariableAsUInt64(channel_prop::channel_order), channel);
  m_SubchannelList[channel->getChannelID()] = channel;
  m_SubchannelNameList[channel->getVariableAsString(channel_prop::channel_name)] = channel->getChannelID();
}

// Works out which siblings need a new channel_order, without changing anything. `leaving` and
// `entering` may each be null, and are the same channel for a move within this container. The
// order of `entering` itself is not part of the result.
std::vector<SiblingOrder> ChannelContainer::siblingOrdersAfter(const Channel* leaving, const Channel* entering,
                                                               uint64_t order) const {
  // The sibling list as it is after `leaving` went, through these two views.
  const auto nextOf = [leaving](const Channel* channel) {
    Channel* next = channel->m_pNextSibling;
    return next != nullptr && next == leaving ? next->m_pNextSibling : next;
  };
  Channel* first =
      m_pFirstSubchannel != nullptr && m_pFirstSubchannel == leaving ? leaving->m_pNextSibling : m_pFirstSubchannel;
  std::vector<SiblingOrder> orders;
  if (leaving != nullptr && leaving->m_pNextSibling != nullptr)
    orders.push_back({leaving->m_pNextSibling, leaving->m_pPrevSibling ? leaving->m_pPrevSibling->getChannelID() : 0});
  if (entering != nullptr) {
    const auto above = m_SubchannelList.find(order);
    // The sibling that will follow `entering`: the first one for order 0, otherwise the one after
    // the channel named by `order`. It is null at the end of the list.
    Channel* below = order == 0 ? first : above != m_SubchannelList.end() ? nextOf(above->second) : nullptr;
    if (below != nullptr && below != entering) {
      // A later change of the same sibling replaces the earlier one.
      std::erase_if(orders, [below](const SiblingOrder& change) { return change.channel == below; });
      orders.push_back({below, entering->getChannelID()});
    }
  }
  // What keeps its order is not written.
  std::erase_if(orders, [](const SiblingOrder& change) {
    // Example: siblings 1, 2, 3 with orders 0, 1, 2, and 2 is moved to where it already is. Its
    // leaving gives 3 the order 1, its entering replaces that with 2, and as 3 has order 2
    // already, nothing is left to store.
    return change.channel->getVariableAsUInt64(channel_prop::channel_order) == change.order;
  });
  return orders;
}

ResultCode ChannelContainer::storeSiblingOrders(const std::vector<SiblingOrder>& orders) {
  for (const SiblingOrder& change : orders)
    if (const ResultCode stored = change.channel->storeOrder(change.order); stored.failed()) return stored;
  return ERROR_ok;
}

// Relies on the index holding the channel under its present channel_name. The channel is unlinked
// but not destroyed, and its parent pointer stays.
ResultCode ChannelContainer::removeSubchannel(uint64_t channelId) {
  auto it = m_SubchannelList.find(channelId);
  if (it == m_SubchannelList.end()) return ERROR_invalid_channelid;
  Channel* channel = it->second;
  auto j = m_SubchannelNameList.find(channel->getVariableAsString(channel_prop::channel_name));
  KL3_ASSERT(j != m_SubchannelNameList.end(), kChannel, "");
  unlinkSubchannel(channel);
  m_SubchannelNameList.erase(j);
  m_SubchannelList.erase(it);
  return ERROR_ok;
}

// Changes the index alone, not the channel's property. The id is read before the erase invalidates
// `iter`, and `newName` must not belong to another sibling, whose entry would be overwritten.
void ChannelContainer::renameSubchannel(const std::string& oldName, const std::string& newName) {
  auto iter = m_SubchannelNameList.find(oldName);
  KL3_ASSERT(iter != m_SubchannelNameList.end(), kChannel, "");
  uint64_t id = iter->second;
  m_SubchannelNameList.erase(iter);
  m_SubchannelNameList[newName] = id;
}

uint64_t ChannelContainer::findSubchannelByName(const std::string& name) const {
  auto it = m_SubchannelNameList.find(name);
  return it == m_SubchannelNameList.end() ? 0 : it->second;
}

bool ChannelContainer::holdsSubchannel(const Channel* channel) const {
  auto it = m_SubchannelList.find(channel->getChannelID());
  return it != m_SubchannelList.end() && it->second == channel;
}

bool ChannelContainer::isValidChannelOrder(uint64_t order) const {
  return order == 0 || m_SubchannelList.find(order) != m_SubchannelList.end();
}

// Putting 9 in with order 1 between 1 and 2 links 1, 9, 2 and changes the order of 2 from 1 to 9.
// Siblings further down keep theirs, since an order names just the channel directly above.
void ChannelContainer::linkSubchannel(uint64_t order, Channel* channel) {
  auto it = order == 0 ? m_SubchannelList.end() : m_SubchannelList.find(order);
  if (it == m_SubchannelList.end()) {
    channel->m_pPrevSibling = nullptr;
    channel->m_pNextSibling = m_pFirstSubchannel;
    m_pFirstSubchannel = channel;
  } else {
    Channel* prev = it->second;
    channel->m_pPrevSibling = prev;
    channel->m_pNextSibling = prev->m_pNextSibling;
    prev->m_pNextSibling = channel;
  }
  if (Channel* next = channel->m_pNextSibling) {
    next->m_pPrevSibling = channel;
    next->takeOrder(channel->getChannelID());
  }
}

// Taking 2 out of 1, 2, 3 changes the order of 3 from 2 to 1; taking out the first channel gives
// the next one order 0.
void ChannelContainer::unlinkSubchannel(Channel* channel) {
  Channel* prev = channel->m_pPrevSibling;
  Channel* next = channel->m_pNextSibling;
  if (prev) prev->m_pNextSibling = next;
  if (next) {
    next->m_pPrevSibling = prev;
    next->takeOrder(prev ? prev->getChannelID() : 0);
  }
  if (m_pFirstSubchannel == channel) m_pFirstSubchannel = next;
  channel->m_pPrevSibling = nullptr;
  channel->m_pNextSibling = nullptr;
}

// Both walks keep their own stack instead of recursing: a deployed or stored
// tree may be as deep as it has channels.
void ChannelContainer::collectSubchannelIDs(std::vector<uint64_t>& ids) const {
  using Position = std::map<uint64_t, Channel*>::const_iterator;
  // Per level: the container and its next direct subchannel to go into.
  std::vector<std::pair<const ChannelContainer*, Position>> levels{{this, m_SubchannelList.begin()}};
  // Subchannels come out before their parent, siblings by ascending id: with 2 and 3 inside 1, and
  // 4 beside 1, the result is 2, 3, 1, 4.
  while (!levels.empty()) {
    auto& [container, next] = levels.back();
    if (next != container->m_SubchannelList.end()) {
      const ChannelContainer* child = next->second;
      // `next` stays on this child until the child's level is popped, when its id is taken and the
      // position moves on. Growing the vector invalidates `container` and `next`, so neither may
      // be used after this line.
      levels.emplace_back(child, child->m_SubchannelList.begin());
      continue;
    }
    levels.pop_back();
    // The subchannel just finished comes after its descendants.
    if (!levels.empty()) ids.push_back((levels.back().second++)->first);
  }
}

void ChannelContainer::getSubchannelIDs(std::vector<uint64_t>& ids) const {
  // Per level: the channel to visit next in display order.
  std::vector<const Channel*> levels{m_pFirstSubchannel};
  while (!levels.empty()) {
    const Channel* channel = levels.back();
    if (channel == nullptr) {
      levels.pop_back();
      continue;
    }
    ids.push_back(channel->getChannelID());
    // The level moves on to the next sibling before the child level is pushed, so the walk resumes
    // there after the subtree. For the tree 1 (2, 3), 4 in display order this gives 1, 2, 3, 4. A
    // channel without subchannels pushes null, which the next round pops.
    levels.back() = channel->m_pNextSibling;
    levels.push_back(static_cast<const ChannelContainer*>(channel)->m_pFirstSubchannel);
  }
}
