/*
 * Turns a host and port text into a socket address and keeps the result in the record. The text
 * constructors resolve on the spot unless lazy; a lazy record waits for refresh, reached through
 * ensureResolved. Both ways end in resolve, which checks the port with parsePortText before it
 * looks anything up.
 */
#include "lookup/kl3a_address.h"

#include <stdexcept>

#include "lookup/kl3a_exceptions.h"

int64_t parsePortText(const std::string& text) {
  size_t digits = 0;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) digits = 1;
  if (digits == text.size()) throw std::invalid_argument("port is no number: " + text);
  int64_t value = 0;
  // "12345678" stops at 1234567, still far above 65535, so the range check below refuses a long
  // text without overflow.
  for (size_t i = digits; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') throw std::invalid_argument("port is no number: " + text);
    // Anything past six digits is out of range already; stop growing.
    if (value < 1000000) value = value * 10 + (text[i] - '0');
  }
  const int64_t port = text[0] == '-' ? -value : value;
  if (port < 1 || port > 65535) throw KL3ANetworkException("Illegal port number: " + text);
  return port;
}

KL3AAddress::KL3AAddress(std::string host, std::string port, bool lazy)
    : m_Host(std::move(host)), m_Port(std::move(port)), m_Lazy(lazy) {
  if (!lazy) m_Resolved = resolve();
}

KL3AAddress::KL3AAddress(std::string host, uint16_t port, bool lazy)
    : KL3AAddress(std::move(host), std::to_string(port), lazy) {}

KL3AAddress::KL3AAddress(const sockaddr_storage& address) : m_Address(address), m_Resolved(true) {
  m_Family = address.ss_family == AF_INET6  ? KL3ANetwork::kFamilyIPv6
             : address.ss_family == AF_INET ? KL3ANetwork::kFamilyIPv4
                                            : 0;
}

bool KL3AAddress::resolve() {
  if (m_Host.empty() && m_Port.empty()) throw KL3ANetworkException("hostname and port cannot both be empty");
  if (!m_Port.empty()) parsePortText(m_Port);
  // Locals take the result, so a failed lookup leaves the former address and family in place.
  sockaddr_storage found{};
  int32_t family = 0;
  if (!KL3ANetwork::ResolveHostName(m_Host, m_Port, found, family)) return false;
  m_Address = found;
  m_Family = family;
  return true;
}

bool KL3AAddress::refresh(int64_t now) {
  // Resolved at 1000, the record is kept through 1300 and looked up again from 1301. A failure
  // leaves m_ResolvedAt alone, so the next call tries again.
  if (m_ResolvedAt + kLazyRefreshSeconds >= now && m_ResolvedAt != 0) return m_Resolved;
  if (resolve()) {
    m_ResolvedAt = now;
    m_Resolved = true;
  }
  return m_Resolved;
}
