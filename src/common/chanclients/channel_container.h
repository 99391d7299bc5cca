#pragma once
// What can hold channels: the root of a virtual server's tree (ChanClients)
// and every Channel. A container knows its direct subchannels by id, by name
// (exact, byte-wise) and in display order. `channel_order` of a subchannel is
// the id of the sibling directly above it, or 0 for the first. Linking and
// unlinking rewrite the order of the sibling below in memory only; whoever
// changes the tree stores those orders first (siblingOrdersAfter, then
// storeSiblingOrders), so a refused write leaves the tree as it was.
//
// Containers point at channels but don't own them (ChanClients does).
// Threads: no lock of its own; callers hold the virtual server's lock.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/ids/result_code.h"

class Channel;

// A sibling whose channel_order a change of the tree rewrites, and its new
// order.
struct SiblingOrder {
  Channel* channel;
  uint64_t order;
};

class ChannelContainer {
 public:
  explicit ChannelContainer(ChannelContainer* parent);
  ChannelContainer(const ChannelContainer&) = delete;
  ChannelContainer& operator=(const ChannelContainer&) = delete;
  virtual ~ChannelContainer();

  // Whether a new or moved channel fits in this container: its own values,
  // its `channel_order` (0 or a direct subchannel) and a free name.
  virtual ResultCode checkSubchannel(const Channel* channel) const;
  // Checks the channel, stores the order of the sibling it comes above, then
  // inserts it after its `channel_order`: a refused write changes nothing.
  ResultCode addSubchannel(Channel* channel);
  // Memory only: inserts a channel that passed checkSubchannel, whose
  // sibling orders are stored.
  void insertSubchannel(Channel* channel);
  // Memory only: ERROR_invalid_channelid when the id is not a direct
  // subchannel.
  ResultCode removeSubchannel(uint64_t channelId);
  // Callers check that the new name is free.
  void renameSubchannel(const std::string& oldName, const std::string& newName);
  // The id of the direct subchannel with exactly that name, or 0.
  uint64_t findSubchannelByName(const std::string& name) const;
  // True when this very channel is a direct subchannel.
  bool holdsSubchannel(const Channel* channel) const;
  // 0 or the id of a direct subchannel.
  bool isValidChannelOrder(uint64_t order) const;

  // Memory only (the sibling below takes its new order).
  void linkSubchannel(uint64_t order, Channel* channel);
  void unlinkSubchannel(Channel* channel);

  // The siblings whose order changes when `leaving` (a direct subchannel, or
  // null) is taken out and then `entering` (or null) put below the
  // subchannel `order` (0: first), each with its new order; `entering`
  // itself is left out (it stores its own order with its properties).
  std::vector<SiblingOrder> siblingOrdersAfter(const Channel* leaving, const Channel* entering, uint64_t order) const;
  // Writes those orders; the first refusal stops and comes back.
  static ResultCode storeSiblingOrders(const std::vector<SiblingOrder>& orders);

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
