#include "server/instance/dispatcher_assembly.h"

#include <memory>

#include "server/commands/instance_query_services.h"
#include "server/commands/register_query_commands.h"
#include "server/manager/virtualservermanager.h"
#include "server/parser/serverparser.h"

void attachCommandDispatcher(VirtualServerManager& manager) {
  auto parser = std::make_unique<ServerParser>(manager);
  // The handlers are in the table before the dispatcher can receive a command.
  registerQueryCommands(*parser, instanceQueryCommandServices(manager));
  manager.attachDispatcher(std::move(parser));
}
