#pragma once
// A non-blocking, connected UDP socket of the server-list announcer: opened
// towards a target record (bound to the local record first, or left to the
// system to pick), sending and receiving single datagrams.
//
// Threads: no lock. Held by shared references between the announcer and its
// thread; after the first open only the announcer thread uses it.

#include <cstddef>
#include <cstdint>

#include "lookup/kl3a_address.h"

class UDPConnection {
 public:
  static constexpr int kReceiveBufferBytes = 8192;
  static constexpr int64_t kTargetRefreshSeconds = 600;

  explicit UDPConnection(KL3AAddress local) : m_Local(std::move(local)) {}
  virtual ~UDPConnection();
  UDPConnection(const UDPConnection&) = delete;
  UDPConnection& operator=(const UDPConnection&) = delete;

  // Opens towards `target` (refreshed there when lazy); with `bind` on the
  // local record's address, else on whatever the system picks, which then
  // becomes the local record. Opening an open connection logs and succeeds.
  bool open(KL3AAddress& target, bool bind, int64_t now);
  // Bytes sent; 0 when closed, would block or no buffer space; -1 on other
  // errors. 600 s after the last refresh the target is resolved again and
  // the socket reconnected to it first.
  int send(const uint8_t* data, size_t length, int64_t now);
  // One datagram of at most `capacity` bytes (see KL3ANetwork::Recv).
  bool receive(uint8_t* buffer, size_t capacity, size_t& length);
  void close();

  bool isOpen() const { return m_Open; }
  // The socket for readiness waits; -1 when none.
  int waitSocket() const { return m_WaitSocket; }
  const KL3AAddress& local() const { return m_Local; }
  const KL3AAddress& target() const { return m_Target; }

 private:
  int m_Socket = -1;
  int m_WaitSocket = -1;
  KL3AAddress m_Local;
  KL3AAddress m_Target;
  int64_t m_RefreshInterval = 0;
  int64_t m_RefreshedAt = 0;
  bool m_Open = false;
};
