#pragma once
// What the SSH terminal's prompt shows from the rest of the server: the
// session's login name, the voice port of a loaded virtual server and the
// server's status. The server side implements it; the query side only calls
// it, so neither includes the other's headers.
//
// Threads: called from the query pool threads; every implementation does its
// own locking.

#include <cstdint>
#include <optional>
#include <string>

class TransmissionReceiveBase;

class Query_Prompt_Services {
 public:
  virtual ~Query_Prompt_Services() = default;

  // The login name the command layer holds for the session with this
  // connection id; empty when it holds no login.
  virtual std::string loginName(const TransmissionReceiveBase& receive, uint64_t connectionId) = 0;
  // The voice port of the virtual server; none when it is not loaded.
  virtual std::optional<uint16_t> voicePort(uint64_t serverId) = 0;
  // The server's entry in the status table; 0 when it has none.
  virtual int32_t serverStatus(uint64_t serverId) = 0;
};
