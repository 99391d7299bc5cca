/*
 * Forwards query commands to the matching operations of a running server and returns their error
 * codes unchanged. There are no checks or locks at this level; the caller supplies a live server
 * reference.
 */
#include "server/commands/server_operations.h"

#include "common/error_codes.h"
#include "common/parameter_parser.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver_kl3.h"

namespace {

// The target mode that addresses the whole server rather than one client or channel.
constexpr uint32_t kTextModeServer = 3;

}  // namespace

uint32_t editRunningServer(VirtualServer& server, uint16_t invokerClientId, ParameterParser& command,
                           bool voiceInvoker) {
  // Voice clients send the server password hashed already.
  return server.serverEdit(invokerClientId, command.getText(), voiceInvoker, false);
}

uint32_t sendServerConnectionInfoTo(VirtualServer& server, uint16_t invokerClientId) {
  return server.sendServerConnectionInfo(invokerClientId);
}

uint32_t sendServerTextMessage(VirtualServer& server, const std::string& message) {
  return server.sendTextMessage(message, kTextModeServer, 0, 0);
}
