#pragma once
// Reports the online virtual servers that allow it to a public server list
// (UDP port 2010 of the list host) and withdraws those gone. The manager's
// tick drives it: in a due cycle (the first 300 s after creation, then every
// 600 s) it calls announce() for each online server, then endCycle(), which
// queues one announce per server; the exchange itself runs on the thread of
// ClientServerProcess.
//
// Threads: the entries and the cycle time are used only on the tick thread
// and in the destructor; the process has its own lock.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "lookup/kl3a_address.h"
#include "weblist/client_server_process.h"

namespace Korvalink3WebList {

// What the announce step reads of a virtual server, under its lock.
struct ServerSnapshot {
  uint64_t serverId = 0;
  bool weblistEnabled = true;
  std::string ip;  // virtualserver_ip
  uint16_t port = 0;
  ClientServer::Values values;
};

// The local address a server announces over: the first piece of the
// comma-separated list that is IPv4 and not in 127.0.0.0/8 ("0.0.0.0" for
// an empty list); none when no piece qualifies.
std::optional<std::string> chooseLocalAddress(const std::string& virtualserverIp);

}  // namespace Korvalink3WebList

class WebListAnnouncer {
 public:
  // `host` is the list host; `nowMs` the tick clock at creation.
  WebListAnnouncer(const std::string& host, int64_t nowMs, Korvalink3WebList::ExchangeClock clock);
  // Withdraws every announced server (removals at shutdown) and stops the
  // exchange after a short, bounded wait.
  ~WebListAnnouncer();
  WebListAnnouncer(const WebListAnnouncer&) = delete;
  WebListAnnouncer& operator=(const WebListAnnouncer&) = delete;

  // Now is at least a cycle after the last one, or the clock went back.
  bool cycleDue(int64_t nowMs) const;
  // The announce step of one online server; the caller holds its lock.
  void announce(const Korvalink3WebList::ServerSnapshot& server, int64_t nowMs);
  void endCycle(int64_t nowMs);
  // The first steps of the destruction: removals of every entry, the
  // process's shutdown, the entries released. Also run by the destructor.
  void beginShutdown();

  Korvalink3WebList::ClientServerProcess& process() { return *m_Process; }

 private:
  struct Entry {
    Korvalink3WebList::ClientServer::Values values;
    std::shared_ptr<Korvalink3WebList::ClientServer> handle;
    int64_t lastAnnounced = 0;
  };

  const int64_t m_CycleMs;
  KL3AAddress m_Target;
  std::unique_ptr<Korvalink3WebList::ClientServerProcess> m_Process;
  std::map<uint64_t, Entry> m_Entries;
  int64_t m_LastCycle = 0;
  bool m_ShutdownBegun = false;
};
