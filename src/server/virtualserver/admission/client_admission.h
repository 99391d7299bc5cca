#pragma once
// Voice clients joining and leaving: clientinit, the join checks, reserved slots, disconnects and the clean-up of emptied channels of one virtual server.
//
// Owned by its VirtualServer, which outlives it; works under the server's
// ServerLock.

class VirtualServer;

class ClientAdmission {
 public:
  explicit ClientAdmission(VirtualServer& server) : m_Server(server) {}
  ClientAdmission(const ClientAdmission&) = delete;
  ClientAdmission& operator=(const ClientAdmission&) = delete;

 private:
  VirtualServer& m_Server;
};
