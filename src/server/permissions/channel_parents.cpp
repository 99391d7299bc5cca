/*
 * Builds a parent lookup that holds nothing but the tree pointer and answers 0 wherever the walk
 * meets a null.
 */
#include "server/permissions/channel_parents.h"

#include "common/chanclients/chanclients.h"

PermissionManager::ParentLookup channelParentsOf(const ChanClients* tree) {
  return [tree](uint64_t channelId) -> uint64_t {
    if (tree == nullptr) return 0;
    const Channel* channel = tree->getChannel(channelId);
    const Channel* parent = channel != nullptr ? channel->getParentChannel() : nullptr;
    return parent != nullptr ? parent->getChannelID() : 0;
  };
}
