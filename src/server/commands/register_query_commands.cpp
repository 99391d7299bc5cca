/*
 * Fills the parser's command table by running each handler family's own registration in turn.
 * Every family receives the parser; the information, instance, API key and query login families
 * also receive the shared services, because their handlers need more than the parser gives them. A
 * new family needs its declaration in the header and a call here, otherwise its commands stay
 * unregistered.
 */
#include "server/commands/register_query_commands.h"

void registerQueryCommands(ServerParser& parser, const QueryCommandServices& services) {
  registerSessionCommands(parser);
  registerInformationCommands(parser, services);
  registerInstanceCommands(parser, services);
  registerApiKeyCommands(parser, services);
  registerServerLifecycleCommands(parser);
  registerServerSettingsCommands(parser);
  registerFileTransferCommands(parser);
  registerLogCommands(parser);
  registerClientCommands(parser);
  registerChannelCommands(parser);
  registerClientMessageCommands(parser);
  registerConnectionInfoCommands(parser);
  registerClientListCommands(parser);
  registerBanCommands(parser);
  registerTemporaryPasswordCommands(parser);
  registerMessageAndComplaintCommands(parser);
  registerCustomInfoCommands(parser);
  registerClientDatabaseCommands(parser);
  registerQueryLoginCommands(parser, services);
  registerGroupCommands(parser);
  registerGroupPermissionCommands(parser);
  registerGroupAutoPermissionCommands(parser);
  registerPrivilegeKeyCommands(parser);
  registerServerSnapshotCommands(parser);
  registerFlatPermissionCommands(parser);
  registerPermissionQueryCommands(parser);
  registerPermissionResetCommand(parser);
  registerIdentityCommands(parser);
  registerIntegrationCommands(parser);
}
