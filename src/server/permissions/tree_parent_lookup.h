#pragma once
// The parent walk permission resolution follows: each channel's parent in
// the server's channel tree, 0 at the top or for a channel the tree does not
// hold. Read under the owner's lock, like the tree.

#include "common/chanclients/chanclients.h"
#include "common/chanclients/channel.h"
#include "server/permissions/permission_manager.h"

inline PermissionManager::ParentLookup treeParentLookup(const ChanClients* tree) {
  return [tree](uint64_t channelId) -> uint64_t {
    const Channel* channel = tree != nullptr && channelId != 0 ? tree->getChannel(channelId) : nullptr;
    const Channel* parent = channel != nullptr ? channel->getParentChannel() : nullptr;
    return parent != nullptr ? parent->getChannelID() : 0;
  };
}
