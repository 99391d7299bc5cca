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

void ChannelContainer::addSubchannel(Channel* channel, uint32_t& error) {
  error = Channel::checkChangedVariables(*channel);
  if (error != ERROR_ok) return;
  uint64_t order = channel->getVariableAsUInt64(channel_prop::channel_order);
  if (order != 0 && m_SubchannelList.find(order) == m_SubchannelList.end()) {
    error = ERROR_invalid_channel_order;
    return;
  }
  std::string name = channel->getVariableAsString(channel_prop::channel_name);
  if (findSubchannelByName(name) != 0) {
    error = ERROR_channel_name_is_already_in_use;
    return;
  }
  linkSubchannel(order, channel);
  m_SubchannelList[channel->getChannelID()] = channel;
  m_SubchannelNameList[name] = channel->getChannelID();
  error = ERROR_ok;
}

uint32_t ChannelContainer::removeSubchannel(uint64_t channelId) {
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
    next->setOrderAndSave(channel->getChannelID());
  }
}

void ChannelContainer::unlinkSubchannel(Channel* channel) {
  Channel* prev = channel->m_pPrevSibling;
  Channel* next = channel->m_pNextSibling;
  if (prev) prev->m_pNextSibling = next;
  if (next) {
    next->m_pPrevSibling = prev;
    next->setOrderAndSave(prev ? prev->getChannelID() : 0);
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
  while (!levels.empty()) {
    auto& [container, next] = levels.back();
    if (next != container->m_SubchannelList.end()) {
      const ChannelContainer* child = next->second;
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
    levels.back() = channel->m_pNextSibling;
    levels.push_back(static_cast<const ChannelContainer*>(channel)->m_pFirstSubchannel);
  }
}
