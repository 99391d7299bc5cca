// The call-outs of a server (command packets for transports, host callbacks),
// queued under the ServerLock and made after its outermost release, in the
// order they were queued (server_lock.h).

#include <utility>

#include "common/chanclients/chanclients.h"
#include "common/net/transmission_receive_base.h"
#include "server/virtualserver/base/virtualserverbase.h"

void VirtualServerBase::callAfterRelease(std::function<void()> call) {
  ServerCallout callout;
  callout.call = std::move(call);
  m_Callouts.push_back(std::move(callout));
  ++m_CalloutsQueued;
}

void VirtualServerBase::sendAfterRelease(TransmissionReceiveBase* transmission,
                                         std::unique_ptr<OutgoingPacket> packet) {
  ServerCallout callout;
  callout.transmission = transmission;
  callout.packet = std::move(packet);
  m_Callouts.push_back(std::move(callout));
  ++m_CalloutsQueued;
}

void VirtualServerBase::deleteTreeClient(uint16_t clientId) {
  if (!m_ChanClients) return;
  Client* client = m_ChanClients->getClient(clientId);
  TransmissionReceiveBase* transmission = client != nullptr ? client->m_pTransmission : nullptr;
  // The tree's client would let go of the connection as it is destroyed.
  if (client != nullptr) client->m_pTransmission = nullptr;
  m_ChanClients->delClient(clientId);
  if (transmission != nullptr) callAfterRelease([transmission, clientId] { transmission->releaseClient(clientId); });
}

// Takes the mutex itself, without the ServerLock's depth and publication:
// it only hands the queue over, and runs when this thread holds no lock of
// the server. The analysis cannot see the native mutex.
void VirtualServerBase::makeCallouts(uint64_t upTo) NO_THREAD_SAFETY_ANALYSIS {
  std::unique_lock<std::recursive_mutex> lock(m_Mutex.m_Mutex);
  const std::thread::id self = std::this_thread::get_id();
  // A call-out of this thread took the lock again (a host callback that
  // called back in): what it queued goes after the rest, made by the loop
  // below once it returns.
  if (m_CalloutThread == self) return;
  // Another thread makes call-outs now; it goes on until the queue is empty.
  // Returning before ours were made would let the caller answer ahead of
  // what it sent.
  while (m_CalloutThread != std::thread::id() && m_CalloutsMade < upTo) m_CalloutsDone.wait(lock);
  if (m_CalloutsMade >= upTo) return;
  m_CalloutThread = self;
  while (!m_Callouts.empty()) {
    std::deque<ServerCallout> batch;
    batch.swap(m_Callouts);
    const uint64_t through = m_CalloutsMade + batch.size();
    lock.unlock();
    // Called from the ServerLock's destructor: a call-out must not throw.
    for (ServerCallout& callout : batch) {
      if (callout.transmission != nullptr) {
        callout.transmission->sendPacket(std::move(callout.packet), m_ServerId);
      } else if (callout.call) {
        callout.call();
      }
    }
    batch.clear();
    lock.lock();
    m_CalloutsMade = through;
    m_CalloutsDone.notify_all();
  }
  m_CalloutThread = std::thread::id();
}
