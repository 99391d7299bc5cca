#pragma once
// Permission resolution, the grant check, recalculation of the properties that mirror permissions, needed permissions, hints, channel/client permissions and permission queries of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class PermissionOperations {
 public:
  explicit PermissionOperations(VirtualServer& server) : m_Server(server) {}
  PermissionOperations(const PermissionOperations&) = delete;
  PermissionOperations& operator=(const PermissionOperations&) = delete;

 private:
  VirtualServer& m_Server;
};
