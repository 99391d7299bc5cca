#pragma once
// What can hold channels: the root of a virtual server's tree (ChanClients)
// and every Channel. A container knows its direct subchannels by id, by name
// (exact, byte-wise) and in display order. `channel_order` of a subchannel is
// the id of the sibling directly above it, or 0 for the first; linking and
// unlinking rewrite the order of the sibling below, in memory and stored.
//
// Containers point at channels but don't own them (ChanClients does).
// Threads: no lock of its own; callers hold the virtual server's lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Channel;

class ChannelContainer {
 public:
  explicit ChannelContainer(ChannelContainer* parent);
  ChannelContainer(const ChannelContainer&) = delete;
  ChannelContainer& operator=(const ChannelContainer&) = delete;
  virtual ~ChannelContainer();

  // Validates a new or moved channel against this container and inserts it
  // after its `channel_order`. `error` is 0 on success.
  virtual void addSubchannel(Channel* channel, uint32_t& error);
  // 0, or 768 when the id is not a direct subchannel.
  uint32_t removeSubchannel(uint64_t channelId);
  // Callers check that the new name is free.
  void renameSubchannel(const std::string& oldName, const std::string& newName);
  // The id of the direct subchannel with exactly that name, or 0.
  uint64_t findSubchannelByName(const std::string& name) const;
  // True when this very channel is a direct subchannel.
  bool holdsSubchannel(const Channel* channel) const;
  // 0 or the id of a direct subchannel.
  bool isValidChannelOrder(uint64_t order) const;

  void linkSubchannel(uint64_t order, Channel* channel);
  void unlinkSubchannel(Channel* channel);

  // All descendants, children before parents (by ascending id per level).
  void collectSubchannelIDs(std::vector<uint64_t>& ids) const;
  // All descendants in display order, each followed by its own descendants.
  void getSubchannelIDs(std::vector<uint64_t>& ids) const;

  ChannelContainer* getParentContainer() const { return m_pParentContainer; }
  Channel* getFirstSubchannel() const { return m_pFirstSubchannel; }
  const std::map<uint64_t, Channel*>& getSubchannels() const { return m_SubchannelList; }

 protected:
  Channel* m_pFirstSubchannel = nullptr;
  std::map<uint64_t, Channel*> m_SubchannelList;
  std::map<std::string, uint64_t> m_SubchannelNameList;
  ChannelContainer* m_pParentContainer;
};
