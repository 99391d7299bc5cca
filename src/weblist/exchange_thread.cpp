// The exchange thread: takes the queued messages one at a time, sends each
// as a request on its connection, waits for the matching reply and resends
// (three sends at most, about 2 s apart) when none comes. Replies teach it
// each connection's public IPv4 address, which the requests then carry; a
// connection whose address is more than 10 s old first asks for it again.

#include <thread>

#include "lookup/select_set.h"
#include "thread/mutex.h"
#include "weblist/client_server_process.h"
#include "weblist/exchange_state.h"

namespace Korvalink3WebList::ClientServerProcessDetails {
namespace {

constexpr int64_t kAddressMaxAgeSeconds = 10;

class Exchange {
 public:
  explicit Exchange(std::shared_ptr<ExchangeState> shared) : m_Shared(std::move(shared)) {
    LockGuard<Mutex> lock(m_Shared->mutex);
    m_Target = m_Shared->target;
    m_RequestId = m_Shared->clock.requestIdBefore;
  }

  void run() {
    while (!m_Shared->interrupted) pass();
  }

 private:
  void pass() {
    const int64_t now = m_Shared->now();
    if (!m_Set.empty() && abandonedForShutdown()) endRequest();
    if (m_Set.empty()) {
      if (takeNext(now)) return;
    } else if (m_Set.first()->interest == KL3ASelectSet::kRead) {
      checkTimeouts(now);
    }

    bool polled = false;
    if (!m_Set.empty()) {
      polled = m_Set.wait(static_cast<int>(m_Shared->clock.wait.count()));
    } else {
      std::this_thread::sleep_for(m_Shared->clock.wait);
    }
    if (!polled || m_Set.empty()) return;
    KL3ASelectSet::Entry& entry = *m_Set.first();
    if ((entry.result & KL3ASelectSet::kReadable) != 0 && acceptReply(now)) {
      endRequest();
    } else if ((entry.result & KL3ASelectSet::kWritable) != 0 && sendCurrent(now)) {
      ++m_SendCount;
      m_LastSend = now;
      if (m_Current.kind == Message::kShutdownRemoval) {
        endRequest();  // no reply is awaited at shutdown
      } else {
        m_Set.setInterest(entry.socket, KL3ASelectSet::kRead);
      }
    }
  }

  // Arms the next request; true when the pass should start over at once.
  bool takeNext(int64_t now) {
    LockGuard<Mutex> lock(m_Shared->mutex);
    if (m_Shared->queue.empty()) return false;
    if (m_Shared->connections.size() != m_Connections.size()) m_Connections = m_Shared->connections;
    const Message& front = m_Shared->queue.front();
    const uint8_t index = front.connectionIndex;
    UDPConnection* connection = index < m_Connections.size() ? m_Connections[index].get() : nullptr;
    if (connection == nullptr || (!connection->isOpen() && !connection->open(m_Target, false, now))) {
      m_Shared->queue.pop_front();
      m_Shared->idle.notify_all();
      return true;
    }
    m_SendCount = 0;
    ++m_RequestId;  // wraps from 65535 to 0
    if (m_PublicAddress.size() <= index) {
      m_PublicAddress.resize(index + 1, 0);
      m_LastAddressReply.resize(index + 1, 0);
    }
    const int64_t lastReply = m_LastAddressReply[index];
    if (lastReply + kAddressMaxAgeSeconds < now || lastReply > now) {
      m_Current = Message{};
      m_Current.kind = Message::kAddressQuery;
      m_Current.connectionIndex = index;
    } else {
      m_Current = front;
      m_Shared->queue.pop_front();
    }
    m_ArmTime = now;
    m_Set.add(connection->waitSocket(), index, KL3ASelectSet::kWrite);
    m_Shared->busy = true;
    return false;
  }

  // The request in flight is over (answered, sent without awaiting a reply,
  // given up or abandoned).
  void endRequest() {
    m_Set.clear();
    LockGuard<Mutex> lock(m_Shared->mutex);
    m_Shared->busy = false;
    m_Shared->idle.notify_all();
  }

  // While the process is being destroyed, an announce or a plain removal
  // still awaiting its reply gives way to the removals at shutdown. An
  // address query is kept: the removal behind it needs the address.
  bool abandonedForShutdown() {
    if (m_Current.kind == Message::kShutdownRemoval || m_Current.kind == Message::kAddressQuery) return false;
    LockGuard<Mutex> lock(m_Shared->mutex);
    return m_Shared->draining;
  }

  void checkTimeouts(int64_t now) {
    if (m_LastSend + 1 < now || now < m_LastSend) {
      if (m_SendCount > 2) {
        giveUp();
        return;
      }
      m_ArmTime = now;
      m_Set.setInterest(m_Set.first()->socket, KL3ASelectSet::kReadWrite);
    }
    if (m_ArmTime + 2 < now || now < m_ArmTime) giveUp();
  }

  // The list service does not answer: drop everything; the next cycle
  // queues every server again.
  void giveUp() {
    {
      LockGuard<Mutex> lock(m_Shared->mutex);
      m_Shared->queue.clear();
    }
    endRequest();
  }

  UDPConnection& connection() { return *m_Connections[m_Current.connectionIndex]; }

  bool sendCurrent(int64_t now) {
    const std::vector<uint8_t> datagram =
        buildRequest(m_Current, m_RequestId, m_PublicAddress[m_Current.connectionIndex]);
    const int sent = connection().send(datagram.data(), datagram.size(), now);
    if (sent > 0) return true;
    if (sent == 0) return false;  // stays armed for writing
    return connection().send(datagram.data(), datagram.size(), now) != 0;
  }

  bool acceptReply(int64_t now) {
    if (!connection().isOpen()) return false;
    uint8_t datagram[kMaxReplyBytes];
    size_t length = 0;
    if (!connection().receive(datagram, sizeof(datagram), length)) return false;
    Reply reply;
    if (!parseReply(datagram, length, reply) || reply.requestId != m_RequestId) return false;
    const uint8_t index = m_Current.connectionIndex;
    if (reply.status == 1) {
      m_PublicAddress[index] = reply.publicAddress;
      m_LastAddressReply[index] = now;
      // Sent with an old address: once more at once with the new one.
      if (m_Current.kind != Message::kAddressQuery) putBack(m_Current);
      return true;
    }
    if (reply.status == 2 && reply.code == 7 && m_Current.kind == Message::kAnnounce && !m_Current.nameIncluded) {
      // The list service does not know the name: send it along.
      Message again = m_Current;
      again.nameIncluded = true;
      putBack(again);
    }
    return true;
  }

  void putBack(const Message& message) {
    LockGuard<Mutex> lock(m_Shared->mutex);
    m_Shared->queue.push_front(message);
  }

  std::shared_ptr<ExchangeState> m_Shared;
  std::vector<std::shared_ptr<UDPConnection>> m_Connections;
  KL3AAddress m_Target;
  std::vector<uint32_t> m_PublicAddress;
  std::vector<int64_t> m_LastAddressReply;
  Message m_Current;
  uint32_t m_SendCount = 0;
  uint16_t m_RequestId = 0;
  int64_t m_LastSend = 0;
  int64_t m_ArmTime = 0;
  KL3ASelectSet m_Set;
};

}  // namespace

// The process started it with its shared block, an ExchangeState.
void Thread(const std::shared_ptr<Shared>& shared) {
  Exchange(std::static_pointer_cast<ExchangeState>(shared)).run();
  LockGuard<Mutex> lock(shared->endMutex);
  shared->ended = true;
  shared->endCondition.notify_all();
}

}  // namespace Korvalink3WebList::ClientServerProcessDetails
