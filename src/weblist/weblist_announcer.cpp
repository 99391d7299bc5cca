/*
 * Keeps one entry per listed server and turns the tick's calls into messages for the exchange
 * thread. In a due cycle announce() refreshes, creates or withdraws entries, then endCycle()
 * queues the updates, drops stale entries and moves the cycle time, which ends the due state for
 * all servers at once.
 */
#include "weblist/weblist_announcer.h"

#include <arpa/inet.h>

#include "common/text/custom_string_helpers.h"
#include "log/log.h"

namespace Korvalink3WebList {

std::optional<std::string> chooseLocalAddress(const std::string& virtualserverIp) {
  std::vector<std::string> pieces = splitAndTrim(virtualserverIp, ',', " ");
  if (pieces.empty()) pieces.emplace_back("0.0.0.0");
  for (const std::string& piece : pieces) {
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET6, piece.c_str(), &v6) == 1) continue;
    if (inet_pton(AF_INET, piece.c_str(), &v4) != 1) continue;
    if (reinterpret_cast<const uint8_t*>(&v4)[0] == 127) continue;
    return piece;
  }
  return std::nullopt;
}

}  // namespace Korvalink3WebList

using namespace Korvalink3WebList;

// m_CycleMs is declared ahead of m_Process, so it is read from the clock before the clock is moved
// away.
WebListAnnouncer::WebListAnnouncer(const std::string& host, int64_t nowMs, ExchangeClock clock)
    : m_CycleMs(clock.cycleMs),
      m_Target(host, std::to_string(kListPort), true),
      m_Process(std::make_unique<ClientServerProcess>(m_Target, std::move(clock))),
      m_LastCycle(nowMs - m_CycleMs / 2) {}

WebListAnnouncer::~WebListAnnouncer() {
  // Releases the handles while the process still exists; its destructor counts on none being
  // released while it runs.
  beginShutdown();
  m_Process.reset();
}

bool WebListAnnouncer::cycleDue(int64_t nowMs) const { return nowMs >= m_LastCycle + m_CycleMs || nowMs < m_LastCycle; }

void WebListAnnouncer::announce(const ServerSnapshot& server, int64_t nowMs) {
  if (!cycleDue(nowMs)) return;
  auto found = m_Entries.find(server.serverId);
  if (!server.weblistEnabled) {
    if (found == m_Entries.end()) return;
    found->second.handle->queueRemoval();
    m_Entries.erase(found);
    return;
  }
  if (found != m_Entries.end()) {
    // Sent at the end of the cycle.
    found->second.values = server.values;
    found->second.lastAnnounced = nowMs;
    return;
  }
  const std::optional<std::string> local = chooseLocalAddress(server.ip);
  if (!local) {
    logMessage("not contacting weblist, because we could not find a valid ipv4 address. (ipv6 is not yet supported) ",
               LOG_WARNING, "WebList", 0);
    return;
  }
  Entry entry;
  entry.values = server.values;
  entry.handle = m_Process->registerServer(*local, server.port);
  entry.lastAnnounced = nowMs;
  m_Entries.emplace(server.serverId, std::move(entry));
}

void WebListAnnouncer::endCycle(int64_t nowMs) {
  m_LastCycle = nowMs;
  for (auto it = m_Entries.begin(); it != m_Entries.end();) {
    // With a 600000 ms cycle the limit is 900000 ms: a server missing from one cycle is announced
    // again with its old values, one missing from two in a row is 1200000 ms old and withdrawn.
    if (it->second.lastAnnounced + m_CycleMs + m_CycleMs / 2 < nowMs) {
      it->second.handle->queueRemoval();
      it = m_Entries.erase(it);
    } else {
      it->second.handle->queueUpdate(it->second.values);
      ++it;
    }
  }
}

void WebListAnnouncer::beginShutdown() {
  if (m_ShutdownBegun) return;
  m_ShutdownBegun = true;
  for (auto& [id, entry] : m_Entries) entry.handle->queueRemoval();
  m_Process->beginShutdown();
  m_Entries.clear();
}
