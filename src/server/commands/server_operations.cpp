#include "server/commands/server_operations.h"

#include "common/error_codes.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver_kl3.h"

// The edit, the text message and the connection report belong to the server's client
// handling; until it offers them, each answers that they can't be done yet.
uint32_t editRunningServer(VirtualServer&, uint16_t, ParameterParser&, bool) { return ERROR_not_implemented; }

uint32_t sendServerConnectionInfoTo(VirtualServer&, uint16_t) { return ERROR_not_implemented; }

uint32_t sendServerTextMessage(VirtualServer&, const std::string&) { return ERROR_not_implemented; }
