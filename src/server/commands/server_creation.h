#pragma once
// What servercreate and the template edit share: reading virtual-server
// properties from a command, and the creation of a new server.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/ids/result_code.h"

class Variables;
class VirtualServerManager;

// Items a command may not set: the server's identity, its live counters and
// the values the server derives itself.
extern const std::initializer_list<uint64_t> kServerCreateReadOnly;
// What the template edit refuses besides those.
extern const std::initializer_list<uint64_t> kTemplateOnlyReadOnly;

// Fills `properties` (a fresh virtual-server set) from the whole command
// line: ERROR_invalid_parameter for text that doesn't parse, an internal item, or one of
// kServerCreateReadOnly or `alsoReadOnly` given; ERROR_convert_error for a value that
// doesn't convert. A name or welcome message that is no valid display text
// becomes empty.
ResultCode readServerProperties(std::string_view commandText, Variables& properties,
                                std::initializer_list<uint64_t> alsoReadOnly = {});

struct CreatedServer {
  uint16_t port = 0;  // in: 0 lets the manager choose; out: the port in use
  uint64_t serverId = 0;
  std::string token;  // the new server's first ServerAdmin privilege key
};

// Checks the values, then stores, sets up and starts a new server with the
// given properties.
ResultCode createVirtualServer(VirtualServerManager& manager, const Variables& properties, CreatedServer& created);
