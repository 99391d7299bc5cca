/*
 * Names result codes, merges repeated response headers and orders the pool's connection keys.
 */
#include "http/http_types.h"

#include <array>
#include <tuple>

namespace http {

std::string ioResultName(int32_t code) {
  // Indexed by the code itself, so the entries must keep the order of IOResultCode.
  static const std::array<const char*, 15> names = {
      "OK",          "UNKNOWN_ERROR",   "RESOLVE_ERROR", "CONNECT_ERROR",      "CONNECT_TIMEOUT", "IO_ERROR",
      "SSL_ERROR",   "TIMEOUT",         "CANCELED",      "RESPONSE_TOO_LARGE", "PROTOCOL_ERROR",  "PROXY_ERROR",
      "STATE_ERROR", "INVALID_REQUEST", "INVALID_URL"};
  if (code >= 0 && code < static_cast<int32_t>(names.size())) return names[static_cast<size_t>(code)];
  return "unknown error " + std::to_string(code);
}

void Response::addHeader(const std::string& name, const std::string& value) {
  auto [it, inserted] = headers.emplace(name, value);
  if (!inserted) it->second += ", " + value;
}

bool ConnectionIdentifier::operator<(const ConnectionIdentifier& other) const {
  if (std::tie(connectHost, connectPort, tls) != std::tie(other.connectHost, other.connectPort, other.tls))
    return std::tie(connectHost, connectPort, tls) < std::tie(other.connectHost, other.connectPort, other.tls);
  // Without TLS the target takes no part: requests for hosts a and b through the same proxy have
  // equivalent keys. With TLS the targets are compared too.
  if (!tls) return false;
  return std::tie(targetHost, targetPort) < std::tie(other.targetHost, other.targetPort);
}

}  // namespace http
