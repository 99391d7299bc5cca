#pragma once
// The server's side of the HTTP query: API keys, command scopes, voice-port
// lookups, server status and query logins, as the query side asks for them.

#include <memory>

#include "common/net/http_query_services.h"

class VirtualServerManager;

// Answers from the manager's key store and command layer; the manager must
// outlive the query side (it stops the query manager before it goes).
std::shared_ptr<Http_Query_Services> makeHttpQueryServices(VirtualServerManager& manager);
