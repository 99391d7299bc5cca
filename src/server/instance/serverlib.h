#pragma once
// The start and stop entries of the server library.
//
// Threads: both run on the host's main thread and are not safe against
// concurrent calls.

#include <cstdint>

#include "server/instance/host_interface.h"

// Builds and starts the library; 0 when it runs. 1 at once when it already
// runs. On any other failure what was built has been stopped again.
uint32_t startServerLibrary(const KL3ServerCallbacks& callbacks);

// Stops everything in order; nothing happens when the library does not run.
void stopServerLibrary();

// True between a successful start and the stop.
bool serverLibraryRunning();
