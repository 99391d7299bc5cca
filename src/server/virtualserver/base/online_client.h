#pragma once
// An entry of a virtual server's online table; guarded by the server's lock.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "server/virtualserver/voice/voice_snapshot.h"

class TransmissionReceiveBase;
class Variables;

// What the command layer and the voice snapshot read of an online client.
struct OnlineClient {
  OnlineClient() = default;
  OnlineClient(uint64_t databaseId, std::string uniqueId, uint64_t channelId, bool isQuery)
      : databaseId(databaseId), uniqueId(std::move(uniqueId)), channelId(channelId), isQuery(isQuery) {}

  uint64_t databaseId = 0;
  std::string uniqueId;
  std::string nickname;  // client_nickname
  uint64_t channelId = 0;
  bool isQuery = false;  // client_type 1
  // The transport serving the client's connection; none for a client that
  // has no connection (yet).
  TransmissionReceiveBase* transmission = nullptr;
  uint64_t connectionId = 0;      // the ServerQuery session of a query client
  voice::VoiceClientState voice;  // its id, channel and type are filled in from above
  bool talking = false;           // client_flag_talking
  int64_t lastActivityMs = 0;     // monotonic time of its last activity
  uint16_t clientId = 0;          // set by addClient
  // A ServerQuery session's client properties (client table): what it set
  // with clientupdate or others with clientedit. The fields above are the
  // source of its id, identity, nickname and channel; null for a voice
  // client kept here.
  std::shared_ptr<Variables> properties;
};
