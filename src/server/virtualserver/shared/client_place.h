#pragma once
// Where an online client was found (VirtualServer::findClientPlace): a voice
// client of the channel tree or a ServerQuery session of the online table.
// Valid while the caller holds the server's lock.

#include <cstdint>
#include <string>

class Client;
class Variables;
struct OnlineClient;

// Exactly one of `tree` and `session` is set; `properties` is the client
// property set of either (the Client itself, or the session's set).
struct ClientPlace {
  uint16_t clientId = 0;
  uint64_t databaseId = 0;
  uint64_t channelId = 0;  // 0: in no channel, permissions at server level
  bool isQuery = false;
  std::string uniqueId;
  Client* tree = nullptr;           // a voice client of the tree
  OnlineClient* session = nullptr;  // a client of the online table
  Variables* properties = nullptr;  // its client properties; null only for a bare table entry
};
