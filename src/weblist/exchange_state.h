#pragma once
// What the process and its exchange thread share beyond the books of
// `Shared`: how the destruction waits for the removals at shutdown to go out.
// ClientServerProcess makes its shared block as one of these, and the thread
// it starts reads it as one.
//
// Threads: every member is guarded by Shared::mutex.

#include "thread/mutex.h"
#include "weblist/client_server_process.h"

namespace Korvalink3WebList::ClientServerProcessDetails {

struct ExchangeState : Shared {
  // Set by the destruction: a request in flight that is no removal at
  // shutdown is given up, so the withdrawals go out without waiting for it.
  bool draining GUARDED_BY(mutex) = false;
  // A request is in flight (armed, sent or awaiting its reply).
  bool busy GUARDED_BY(mutex) = false;
  // Notified whenever a request ends or a message is dropped.
  CondVar idle;
};

}  // namespace Korvalink3WebList::ClientServerProcessDetails
