#pragma once
// Channels: create, edit, delete, move, subscriptions, their gates and stored data of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ChannelOperations {
 public:
  explicit ChannelOperations(VirtualServer& server) : m_Server(server) {}
  ChannelOperations(const ChannelOperations&) = delete;
  ChannelOperations& operator=(const ChannelOperations&) = delete;

 private:
  VirtualServer& m_Server;
};
