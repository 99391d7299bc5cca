#pragma once
// The command dispatcher of a full virtual server manager: built over the
// manager (it looks servers up there), given every ServerQuery handler with
// the instance's services, and handed to the manager, which owns it from
// then on. The start does this right after the manager was built, before any
// server loads or a query port opens.

class VirtualServerManager;

void attachCommandDispatcher(VirtualServerManager& manager);
