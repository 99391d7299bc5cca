#pragma once
// The start and stop entries of the server library.
//
// Threads: both run on the host's main thread and are not safe against
// concurrent calls.

#include <cstdint>

#include "common/ids/result_code.h"
#include "server/host/host_interface.h"

// Builds and starts the library; 0 when it runs. 1 at once when it already
// runs. On any other failure what was built has been stopped again.
ResultCode startServerLibrary(const KL3ServerCallbacks& callbacks);

// Stops everything in order; nothing happens when the library does not run.
void stopServerLibrary();

// The host calls it once it has done what follows a successful start (the
// pid file written, new credentials shown, the running line printed). The
// stored virtual servers come up behind the open ServerQuery port; a failure
// that stops their loading ends the process, but not before this call, so it
// never cuts into those steps. Nothing happens when the library does not run.
void confirmServerLibraryStart();

// What a running server reads from files again on the host's request
// (SIGHUP): the log files are let go and opened again under their names (a
// file moved away by log rotation stops being written), and the ServerQuery
// side reloads the HTTPS certificate and key (a pair that fails to load
// leaves the old one in use, with an ERROR naming the file). Clients stay
// connected. Nothing happens when the library does not run.
void reloadServerLibrary();

// True between a successful start and the stop.
bool serverLibraryRunning();

// A stop asked for while the start runs (a stop signal during a slow
// database wait, say). The start looks at it between its steps: when it
// takes the request up it stops what it built, in order, and
// startServerLibrary returns ERROR_canceled.
//
// Threads: any thread; the state is one atomic value.
//
// Asks the running (or next) start to stop.
void requestStartStop();
// Called by the start between its steps: true when a stop was asked for and
// the start now takes it up (it then stops in order).
bool takeUpStartStop();
// For the one who asked: true when the start had not taken the request up,
// which from now on it never will (the caller ends the process itself).
bool forceStartStop();
