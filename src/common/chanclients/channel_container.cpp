#include "common/chanclients/channel_container.h"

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

void ChannelContainer::collectSubchannelIDs(std::vector<uint64_t>& ids) const {
  ids.reserve(ids.size() + m_SubchannelList.size());
  for (const auto& [id, channel] : m_SubchannelList) {
    channel->collectSubchannelIDs(ids);
    ids.push_back(id);
  }
}

void ChannelContainer::getSubchannelIDs(std::vector<uint64_t>& ids) const {
  for (Channel* c = m_pFirstSubchannel; c; c = c->m_pNextSibling) {
    ids.push_back(c->getChannelID());
    c->getSubchannelIDs(ids);
  }
}
