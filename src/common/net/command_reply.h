#pragma once
// The answer that closes a command, typed: what the dispatcher hands to the
// invoker's transport through TransmissionReceiveBase::sendCommandResult.
// Each transport renders it: a ServerQuery session writes its result line and
// knows from it that the reply is complete, the HTTP query turns it into the
// status of its JSON, a voice client gets the line as a command packet.

#include <cstdint>
#include <optional>
#include <string>

#include "common/ids/result_code.h"
#include "common/packet/endpoint.h"

struct CommandReply {
  // The full code; the line carries its low 16 bits, as peers read it.
  ResultCode code = ERROR_ok;
  // The permission a refusal names (failed_permid); shown only with
  // ERROR_insufficient_client_permissions. Set by a handler that names it
  // here rather than in its code; otherwise the code's refusedPermission().
  std::optional<uint32_t> failedPermission;
  // What the handler adds to the code: what it refused, or what it left out
  // of a command it carried out (extra_msg).
  std::string extraMessage;
  // The command's return_code, echoed when not empty.
  std::string returnCode;

  uint16_t wireCode() const { return static_cast<uint16_t>(code.code() & 0xFFFF); }
  // The text of the code ("invalid parameter"), as the line's msg.
  std::string message() const;
  // The permission a refusal names, from failedPermission or the code; 0
  // for none, and for every other code.
  uint32_t refusedPermission() const;
  // The permission id the line names (refusedPermission()).
  uint16_t wireFailedPermission() const;
  // "error id=.. msg=..", then extra_msg and return_code when not empty, then
  // failed_permid for ERROR_insufficient_client_permissions only.
  std::string resultLine() const;
};

// Where an answer goes: the invoker's client id and ServerQuery session, or,
// for client id 0 (a handshake, a session that holds no client), the peer's
// address.
struct CommandAddress {
  uint16_t clientId = 0;
  uint64_t connectionId = 0;
  PeerEndpoint peer;
};
