#pragma once
// What the HTTP query needs from the rest of the server: the API-key store,
// the command scopes, the voice-port lookup, the server status, the login
// the command layer holds for a session, and the version text. The server
// side implements it; the query side only calls it, so neither includes the
// other's headers.
//
// Threads: called from the query pool threads; every implementation does its
// own locking.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

class TransmissionReceiveBase;

struct Http_Query_Key {
  uint64_t serverId = 0;  // 0: every virtual server
  uint64_t ownerClientDbId = 0;
  int32_t scope = 0;
};

class Http_Query_Services {
 public:
  virtual ~Http_Query_Services() = default;

  // The stored key whose hash matches the text exactly, unless expired.
  virtual std::optional<Http_Query_Key> verifyApiKey(const std::string& keyText) = 0;
  // Whether the command word of the line may run over the HTTP query at all,
  // and whether a key of `scope` may run it.
  virtual bool commandKnown(std::string_view commandLine) = 0;
  virtual bool commandAllowed(std::string_view commandLine, int32_t scope) = 0;
  // The virtual server stored for a voice port; false when none is.
  virtual bool serverByPort(uint16_t port, uint64_t& serverId) = 0;
  // True when the server is running (not booting, not virtual, not stopped).
  virtual bool serverOnline(uint64_t serverId) = 0;
  // The client database id of the login the command layer keeps for the
  // session with this connection id; none when it holds no login.
  virtual std::optional<uint64_t> loginClientDbId(const TransmissionReceiveBase& receive, uint64_t connectionId) = 0;
  // The version text shown after "Korvalink Server " in replies.
  virtual std::string versionText() = 0;
};
