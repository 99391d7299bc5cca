/*
 * Declares one registration function per command family, plus the one that runs them all. The
 * families are defined across several source files and meet only here, so a family's source
 * includes this header to have its definition checked against the shared signature. Startup code
 * needs just the last function; calling a family alone would install that family's commands and no
 * others.
 */
#pragma once
// Installs the ServerQuery handler families into the parser's command table.
// Called once while the instance starts, before any command is dispatched.

#include "server/commands/query_command_services.h"

// A forward declaration is enough, since the parser is only passed by reference here; the sources
// that call into it include its full header.
class ServerParser;

// A family's registration binds command names to handler functions that are private to its source
// file, so this call is the way in to them.
void registerSessionCommands(ServerParser& parser);
void registerInformationCommands(ServerParser& parser, const QueryCommandServices& services);
void registerInstanceCommands(ServerParser& parser, const QueryCommandServices& services);
void registerApiKeyCommands(ServerParser& parser, const QueryCommandServices& services);
void registerServerLifecycleCommands(ServerParser& parser);
void registerServerSettingsCommands(ServerParser& parser);
void registerFileTransferCommands(ServerParser& parser);
void registerLogCommands(ServerParser& parser);
void registerClientCommands(ServerParser& parser);
void registerChannelCommands(ServerParser& parser);
void registerClientMessageCommands(ServerParser& parser);
void registerConnectionInfoCommands(ServerParser& parser);
void registerClientListCommands(ServerParser& parser);
void registerBanCommands(ServerParser& parser);
void registerTemporaryPasswordCommands(ServerParser& parser);
void registerMessageAndComplaintCommands(ServerParser& parser);
void registerCustomInfoCommands(ServerParser& parser);
void registerClientDatabaseCommands(ServerParser& parser);
void registerQueryLoginCommands(ServerParser& parser, const QueryCommandServices& services);
void registerGroupCommands(ServerParser& parser);
void registerGroupPermissionCommands(ServerParser& parser);
void registerGroupAutoPermissionCommands(ServerParser& parser);
void registerPrivilegeKeyCommands(ServerParser& parser);
void registerServerSnapshotCommands(ServerParser& parser);
void registerFlatPermissionCommands(ServerParser& parser);
void registerPermissionQueryCommands(ServerParser& parser);
void registerPermissionResetCommand(ServerParser& parser);
void registerIdentityCommands(ServerParser& parser);
void registerIntegrationCommands(ServerParser& parser);

// All of the above.
void registerQueryCommands(ServerParser& parser, const QueryCommandServices& services);
