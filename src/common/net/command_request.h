#pragma once
// A command on its way to the dispatcher, apart from how it travelled: its
// text and who sent it. A voice client's command becomes one once its packets
// are in order, joined and decompressed; a ServerQuery line becomes one as it
// is. The command queue, the dispatcher and the handlers work on this alone.
//
// Threads: a request belongs to whoever holds it (the sender, then the
// queue, then the command that runs it); it has no lock of its own.

#include <cstdint>
#include <string>

#include "common/net/command_reply.h"
#include "common/packet/endpoint.h"

// Which kind of transport a command came through.
enum class CommandOrigin : uint8_t { voice, query };

// Who sent a command, as its handler sees it. A handler that changes the
// client the invoker acts as (use, login, logout) writes `clientId`, so the
// rest of the command and its answer see the new one.
struct CommandInvoker {
  // Flag word bits.
  static constexpr uint32_t kFlagCheckLoginBan = 1;  // apply the failed-login ban check
  static constexpr uint32_t kFlagServerMade = 2;     // a line the server made itself

  // The invoker's client on the server the command runs on; 0 before a voice
  // client has one, and for a ServerQuery session that holds none.
  uint16_t clientId = 0;
  // The ServerQuery session the line came from (0 for voice); every answer
  // carries it back.
  uint64_t connectionId = 0;
  PeerEndpoint peer;
  CommandOrigin origin = CommandOrigin::voice;
  uint32_t flags = 0;

  bool serverMade() const { return (flags & kFlagServerMade) != 0; }
  bool checksLoginBan() const { return (flags & kFlagCheckLoginBan) != 0; }
  // Where the answers to this invoker go.
  CommandAddress address() const { return {clientId, connectionId, peer}; }
};

struct CommandRequest {
  std::string text;
  CommandInvoker invoker;
  // How many requests the command stands for when it waits for its server's
  // turn: more than 1 for a session that carries several clients' requests
  // one after the other (the HTTP query session of one key).
  uint32_t requests = 1;
};
