#pragma once
// The running instance's parts the ServerQuery handlers reach, taken from
// the manager that owns them (its API-key store, UDP sockets and query side).

#include "server/commands/query_command_services.h"

class VirtualServerManager;

// The manager outlives the services: they are installed into its own parser.
QueryCommandServices instanceQueryCommandServices(VirtualServerManager& manager);
