#pragma once
// An address record of the announcer: a host and port text with the socket
// address they resolve to, resolved at once or lazily (on first use, then
// again at most every 300 s).
//
// Threads: none; each owner keeps its own copy.

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "lookup/kl3a_network.h"

class KL3AAddress {
 public:
  static constexpr int64_t kLazyRefreshSeconds = 300;

  // The empty record: no host, no port, IPv4, not resolved.
  KL3AAddress() = default;
  // A record of a host and port text; unless `lazy` it is resolved at once
  // and raises as resolve() does.
  KL3AAddress(std::string host, std::string port, bool lazy = false);
  KL3AAddress(std::string host, uint16_t port, bool lazy = false);
  // A resolved record of a socket address (empty host and port).
  explicit KL3AAddress(const sockaddr_storage& address);

  // Raises KL3ANetworkException for empty host and port or a port outside
  // 1..65535, and std::invalid_argument for a port text that is no number;
  // otherwise the success of the resolution.
  bool resolve();
  // For lazy records: resolves again when the last success is more than
  // 300 s before `now`. A failure keeps the address found before.
  bool refresh(int64_t now);
  // A lazy record's refresh, otherwise its resolved flag.
  bool ensureResolved(int64_t now) { return m_Lazy ? refresh(now) : m_Resolved; }

  const std::string& host() const { return m_Host; }
  const std::string& port() const { return m_Port; }
  const sockaddr_storage& address() const { return m_Address; }
  int32_t family() const { return m_Family; }
  bool resolved() const { return m_Resolved; }
  bool lazy() const { return m_Lazy; }

 private:
  std::string m_Host;
  std::string m_Port;
  sockaddr_storage m_Address{};
  int32_t m_Family = KL3ANetwork::kFamilyIPv4;
  bool m_Resolved = false;
  bool m_Lazy = false;
  int64_t m_ResolvedAt = 0;
};

// The port number of a port text: an optional "-" or "+", then decimal
// digits. Raises as KL3AAddress::resolve does.
int64_t parsePortText(const std::string& text);
