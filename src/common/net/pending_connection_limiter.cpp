/*
 * Counts handshakes in progress per IP address and refuses new ones at the cap. A caller asks
 * mayAcceptConnection, then reports the start and end of each handshake through the add and remove
 * calls; the question itself reserves nothing.
 */
#include "common/net/pending_connection_limiter.h"

#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "thread/mutex.h"

namespace {
std::string addressText(const PeerEndpoint& peer) { return peer.address().to_string(); }
}  // namespace

Pending_Connection_Limiter::Pending_Connection_Limiter(ServerStatusLookup serverStatus)
    : m_ServerStatus(std::move(serverStatus)) {}

bool Pending_Connection_Limiter::mayAcceptConnection(const PeerEndpoint& peer, uint64_t /*socketId*/,
                                                     uint64_t serverId) {
  if (m_ServerStatus(serverId) != kStatusOnline) return false;
  const uint64_t limit = MultiPurposeSingleton::instance().instanceProperties().getVariableAsUInt64(
      instance_prop::serverinstance_pending_connections_per_ip);
  if (limit == 0) return true;
  const std::string address = addressText(peer);
  LockGuard lock(m_Lock);
  const auto it = m_Pending.find(address);
  // An address without an entry has a count of zero. With a limit of 3, a count of 2 passes and 3
  // is refused.
  return it == m_Pending.end() || it->second < limit;
}

void Pending_Connection_Limiter::addPendingConnection(const PeerEndpoint& peer) {
  const std::string address = addressText(peer);
  LockGuard lock(m_Lock);
  ++m_Pending[address];
}

void Pending_Connection_Limiter::removePendingConnection(const PeerEndpoint& peer) {
  const std::string address = addressText(peer);
  LockGuard lock(m_Lock);
  const auto it = m_Pending.find(address);
  if (it == m_Pending.end()) return;
  // Erasing at zero keeps the map no larger than the set of addresses with a handshake open.
  if (--it->second == 0) m_Pending.erase(it);
}
