#pragma once
// The parent-channel source of the permission resolution over a server's
// channel tree.
//
// Threads: the lookup reads the tree each time it is called, so it is used
// only while the owning server's lock is held and the tree outlives it.

#include "server/permissions/permission_manager.h"

class ChanClients;

// Yields the parent of a channel, 0 at the top level and for a channel the
// tree does not hold. Without a tree every channel counts as a top-level one.
PermissionManager::ParentLookup channelParentsOf(const ChanClients* tree);
