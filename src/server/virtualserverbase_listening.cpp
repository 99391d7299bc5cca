// Binding the voice port of a virtual server on the process-wide UDP sockets.

#include <string>
#include <vector>

#include "common/error_codes.h"
#include "common/net/udp_server.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/virtualserverbase.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";

// Puts a comma and a space between texts, so "a" and "b" give "a, b"; an empty list gives an empty
// text.
std::string joinTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& text : texts) {
    if (!out.empty()) out += ", ";
    out += text;
  }
  return out;
}

}  // namespace

// Holds the server lock for the whole bind, because bindAddresses takes no lock itself and relies
// on its caller for it.
uint32_t VirtualServerBase::startListening() {
  ServerLock lock(*this);
  return bindAddresses();
}

uint32_t VirtualServerBase::bindAddresses() {
  VirtualServerPacketHandler* handler = m_OwnedPacketHandler.get();
  if (handler == nullptr) return ERROR_unable_to_bind_network_port;
  UDPServer& udp = handler->udpServer();
  const std::vector<std::string>& addresses = handler->listenAddresses();
  const int32_t result = udp.bindPort(&handler->receiver(), addresses, handler->voicePort(), false);
  // Zero and positive results count as success. The handler starts running only here, so a failed
  // bind does not start it.
  if (result >= 0) {
    handler->startRunning();
    logMessage("listening on " + joinTexts(udp.getBindingsForPort(handler->voicePort())), LOG_INFO, kLogChannel,
               m_ServerId);
    setVariableAsString(server_prop::virtualserver_ip, joinTexts(udp.getBindings()));
    return ERROR_ok;
  }
  std::vector<std::string> attempted;
  for (const std::string& address : addresses) attempted.push_back(address + ":" + std::to_string(m_VoicePort));
  logMessage("bind failed on " + joinTexts(attempted), LOG_ERROR, kLogChannel, m_ServerId);
  // Only the address-in-use result has an error code of its own; other negative results give the
  // same code as a missing handler.
  return result == UDPServer::BIND_ADDRESS_IN_USE ? ERROR_port_already_in_use : ERROR_unable_to_bind_network_port;
}
