#pragma once
// The core of one virtual server: its properties, its strand and its lock.
//
// Only what the command layer needs is here so far: the serialising strand,
// the re-entrant ServerLock, the server's own UDP packet handler, and a small
// table of online clients (id -> database id, unique id, channel, kind) that
// stands in for the channel tree's client lookup until that tree is attached.
//
// Threads: all state below is guarded by the ServerLock; the strand decides
// which commands run, one at a time.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/variables/variables.h"

class TransmissionReceiveBase;

class VirtualServerBase : public Variables, public std::enable_shared_from_this<VirtualServerBase> {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // What the command layer reads of an online client.
  struct OnlineClient {
    uint64_t databaseId = 0;
    std::string uniqueId;
    uint64_t channelId = 0;
    bool isQuery = false;  // client_type 1
  };

  // Scoped, re-entrant lock of one server; unlock() releases it early.
  class ServerLock {
   public:
    explicit ServerLock(VirtualServerBase& server);
    ~ServerLock() { unlock(); }
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;
    void unlock();

   private:
    VirtualServerBase* m_Server;
  };

  VirtualServerBase(uint64_t serverId, boost::asio::io_context& io);
  ~VirtualServerBase() override;

  uint64_t getServerID() const { return m_ServerId; }
  Strand& strand() { return m_Strand; }

  // The server's own UDP packet handler; none until its port is bound.
  TransmissionReceiveBase* getPacketHandler();
  void setPacketHandler(TransmissionReceiveBase* handler);

  // Online clients; callers hold the ServerLock.
  void addClient(uint16_t clientId, OnlineClient client);
  void removeClient(uint16_t clientId);
  const OnlineClient* getClient(uint16_t clientId) const;

  // Nesting depth of the lock, for the owning thread's checks.
  int64_t lockDepth() const { return m_LockDepth; }

 private:
  const uint64_t m_ServerId;
  Strand m_Strand;
  std::recursive_mutex m_Mutex;
  int64_t m_LockDepth = 0;  // guarded by m_Mutex
  TransmissionReceiveBase* m_PacketHandler = nullptr;
  std::map<uint16_t, OnlineClient> m_Clients;
};
