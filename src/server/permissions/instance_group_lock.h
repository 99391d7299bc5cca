#pragma once
// The instance's template and query groups (server id 0), shared by every
// PermissionManager, and the reader/writer lock that guards them.
//
// Threads: InstanceGroupLock guards `serverGroups`, `channelGroups` and
// `managerCount`. Reads of an instance store take it shared, changes (and the
// making and freeing of the stores) exclusively. Once a writer waits, new
// readers wait behind it, so a stream of resolutions cannot starve a change
// of a template. No other permission lock is taken while it is held.

#include <pthread.h>

#include <cstdint>
#include <memory>

#include "server/permissions/perm_group_mgr.h"

class InstanceGroupLock {
 public:
  InstanceGroupLock();
  ~InstanceGroupLock();
  InstanceGroupLock(const InstanceGroupLock&) = delete;
  InstanceGroupLock& operator=(const InstanceGroupLock&) = delete;

  void lock() { pthread_rwlock_wrlock(&m_lock); }
  void unlock() { pthread_rwlock_unlock(&m_lock); }
  void lock_shared() { pthread_rwlock_rdlock(&m_lock); }
  void unlock_shared() { pthread_rwlock_unlock(&m_lock); }

 private:
  pthread_rwlock_t m_lock;
};

struct InstanceGroups {
  InstanceGroupLock lock;
  std::unique_ptr<PermGroupMgr> serverGroups;   // templates (type 0) and query groups (type 2)
  std::unique_ptr<PermGroupMgr> channelGroups;  // templates
  uint64_t managerCount = 0;                    // managers holding a share
};

InstanceGroups& instanceGroups();
