/*
 * Opens a connected UDP socket towards a target and moves datagrams over it. open works on a local
 * descriptor and fills the members once every required step has succeeded; send and receive do
 * nothing until then. send also renews the target address from time to time, and close returns the
 * object to a state that can be opened again.
 */
#include "lookup/udp_connection.h"

#include "log/log.h"
#include "lookup/kl3a_network.h"

UDPConnection::~UDPConnection() { close(); }

bool UDPConnection::open(KL3AAddress& target, bool bind, int64_t now) {
  if (m_Open) {
    logMessage("Called UDPConnection::open while open", LOG_ERROR, "", 0);
    return true;
  }
  if (!target.ensureResolved(now)) return false;
  int created = -1;
  // The local record decides the family, so the target has to resolve to the same one.
  if (!KL3ANetwork::Socket(m_Local.family(), created)) return false;
  KL3ANetwork::setSocketReceiveBuffer(created, kReceiveBufferBytes);  // a smaller buffer still works
  bool connectedNow = false;
  // Bind comes before Connect, because connecting an unbound socket makes the system choose the
  // local address.
  if (!KL3ANetwork::setSocketNoneBlocking(created) || (bind && !KL3ANetwork::Bind(created, m_Local.address())) ||
      !KL3ANetwork::Connect(created, target.address(), connectedNow)) {
    KL3ANetwork::Close(created);
    return false;
  }
  // Asked only after Connect, which is what makes the system choose.
  if (!bind) {
    sockaddr_storage chosen{};
    if (KL3ANetwork::GetSockName(created, chosen)) m_Local = KL3AAddress(chosen);
  }
  m_Socket = created;
  m_WaitSocket = created;
  m_Open = true;
  m_Target = target;
  m_RefreshInterval = kTargetRefreshSeconds;
  m_RefreshedAt = now;
  return true;
}

int UDPConnection::send(const uint8_t* data, size_t length, int64_t now) {
  if (!m_Open) return 0;
  // Refreshed at 1000, the target is renewed by the first send from 1601 on. The time is noted
  // before the attempt, so a failure waits another full interval.
  if (m_RefreshInterval != 0 && m_RefreshedAt + m_RefreshInterval < now) {
    // The list host may have moved: take its current address from here on.
    m_RefreshedAt = now;
    if (m_Target.lazy()) m_Target.refresh(now);
    bool connectedNow = false;
    if (!KL3ANetwork::Connect(m_Socket, m_Target.address(), connectedNow))
      logMessage("UDPConnection::send failed to update target ip", LOG_DEVELOP, "", 0);
  }
  return KL3ANetwork::Send(m_Socket, data, length);
}

bool UDPConnection::receive(uint8_t* buffer, size_t capacity, size_t& length) {
  length = 0;
  if (!m_Open) return false;
  bool closed = false;
  bool wouldBlock = false;
  return KL3ANetwork::Recv(m_Socket, buffer, capacity, length, closed, wouldBlock);
}

void UDPConnection::close() {
  KL3ANetwork::Close(m_Socket);
  // Resetting to -1 makes a second close, such as the destructor's, harmless; the old number may
  // by then belong to another descriptor.
  m_Socket = -1;
  m_WaitSocket = -1;
  m_Open = false;
}
