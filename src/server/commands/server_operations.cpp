#include "server/commands/server_operations.h"

#include "common/error_codes.h"
#include "common/parameter_parser.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver_kl3.h"

uint32_t editRunningServer(VirtualServer& server, uint16_t invokerClientId, ParameterParser& command,
                           bool voiceInvoker) {
  // Voice clients send the server password hashed already.
  return server.serverEdit(invokerClientId, command.getText(), voiceInvoker, false);
}

// The text message and the connection report belong to the server's client
// handling; until it offers them, each answers that it can't be done yet.

uint32_t sendServerConnectionInfoTo(VirtualServer&, uint16_t) { return ERROR_not_implemented; }

uint32_t sendServerTextMessage(VirtualServer&, const std::string&) { return ERROR_not_implemented; }
