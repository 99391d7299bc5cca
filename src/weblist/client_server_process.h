#pragma once
// The books of the server-list exchange: one UDP connection per local
// address (index 0 the default one, the system picking its address), the
// registration handles of the announced servers and the queue of messages
// that the exchange thread works through one at a time.
//
// Threads: the state the thread uses lives in a shared block that the
// thread holds too, so a thread still running after the bounded join at
// destruction never touches freed memory. Its mutex guards handles,
// connections, local addresses, queue and stopping. A handle's mutex is
// always taken before the block's mutex, never after it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lookup/kl3a_address.h"
#include "lookup/kl3a_datetime.h"
#include "lookup/udp_connection.h"
#include "thread/mutex.h"
#include "weblist/weblist_message.h"

namespace Korvalink3WebList {

constexpr uint16_t kFirstLocalPort = 2011;
constexpr uint16_t kLastLocalPort = 2109;

// What tests replace; the defaults are the production behaviour.
struct ExchangeClock {
  // Wall-clock seconds of the exchange thread.
  std::function<int64_t()> seconds = KL3ADateTime::getTime;
  // The thread's readiness wait and idle sleep.
  std::chrono::milliseconds wait{100};
  // The request id before the first one; ids count on from it and wrap
  // after 65535 (tests start near the wrap).
  uint16_t requestIdBefore = 0;
  // The announce cycle of the tick clock: the first comes after half of
  // it, an entry not seen for one and a half is withdrawn.
  int64_t cycleMs = 600000;
};

class ClientServer;

namespace ClientServerProcessDetails {
struct Shared {
  Mutex mutex;
  std::set<ClientServer*> handles GUARDED_BY(mutex);
  std::vector<std::shared_ptr<UDPConnection>> connections GUARDED_BY(mutex);
  std::map<std::string, uint8_t> localAddresses GUARDED_BY(mutex);
  std::deque<Message> queue GUARDED_BY(mutex);
  bool stopping GUARDED_BY(mutex) = false;
  KL3AAddress target GUARDED_BY(mutex);
  ExchangeClock clock;

  std::atomic<bool> interrupted{false};
  Mutex endMutex;
  CondVar endCondition;
  bool ended GUARDED_BY(endMutex) = false;

  void queueMessage(Message message);
  int64_t now() const { return clock.seconds(); }
};
// The exchange loop; returns once interrupted.
void Thread(const std::shared_ptr<Shared>& shared);
}  // namespace ClientServerProcessDetails

// The registration handle of one announced server. Inert once detached.
class ClientServer {
 public:
  // What an announce carries besides port and connection.
  struct Values {
    bool password = false;
    bool createChannels = false;
    uint16_t maxClients = 0;
    uint16_t clientsOnline = 0;
    std::string name;
  };

  ClientServer(std::shared_ptr<ClientServerProcessDetails::Shared> owner, uint8_t connectionIndex, uint16_t port)
      : m_Owner(std::move(owner)), m_ConnectionIndex(connectionIndex), m_Port(port) {}
  // Queues the removal and leaves the owner's handle set.
  ~ClientServer();
  ClientServer(const ClientServer&) = delete;
  ClientServer& operator=(const ClientServer&) = delete;

  // An announce; the name goes along when it differs from the last sent one.
  void queueUpdate(const Values& values);
  void queueRemoval();
  void detach();

  uint8_t connectionIndex() const { return m_ConnectionIndex; }
  uint16_t port() const { return m_Port; }

 private:
  Mutex m_Mutex;
  std::shared_ptr<ClientServerProcessDetails::Shared> m_Owner GUARDED_BY(m_Mutex);
  std::string m_LastSentName GUARDED_BY(m_Mutex);
  const uint8_t m_ConnectionIndex;
  const uint16_t m_Port;
};

class ClientServerProcess {
 public:
  // Opens the default connection towards `target` and starts the thread.
  ClientServerProcess(const KL3AAddress& target, ExchangeClock clock);
  // Waits briefly for the queue to drain, detaches the handles, interrupts
  // the thread and waits up to 200 ms for it.
  ~ClientServerProcess();
  ClientServerProcess(const ClientServerProcess&) = delete;
  ClientServerProcess& operator=(const ClientServerProcess&) = delete;

  // A handle on the connection of `address` (opened on the first free
  // local port of 2011-2109); connection 0 for an empty address or when no
  // port can be bound.
  std::shared_ptr<ClientServer> registerServer(const std::string& address, uint16_t port);
  void queueMessage(Message message) { m_Shared->queueMessage(std::move(message)); }
  // From now on only removals are queued, as removals at shutdown.
  void beginShutdown();

  // For tests: copies of the queue and the connections.
  std::deque<Message> queuedMessages() const;
  std::vector<std::shared_ptr<UDPConnection>> connections() const;

 private:
  std::shared_ptr<ClientServerProcessDetails::Shared> m_Shared;
  std::thread m_Thread;
};

}  // namespace Korvalink3WebList
