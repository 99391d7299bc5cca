#pragma once
// What the manager knows of the command dispatcher. The dispatcher is built
// above the manager, over it (it looks servers up there), and handed to the
// manager before any server loads or a ServerQuery port opens; the manager
// owns it from then on and lets it go only after every packet handler and
// query session that could hand it a command has stopped.
//
// Threads: any; the dispatcher does its own locking.

#include <cstdint>
#include <optional>
#include <string>

#include "common/net/sc_body.h"

class TransmissionReceiveBase;

// A logged-in ServerQuery session, as the HTTP query and the SSH prompt ask for it.
struct QuerySessionLogin {
  uint64_t clientDatabaseId = 0;
  std::string loginName;
};

// The receiver of every command and voice packet of the packet handlers and
// query sessions, and the keeper of the sessions' logins.
class CommandDispatcher : public SCBody {
 public:
  // The login of the session (its receive side and connection id); none when
  // it is not logged in.
  virtual std::optional<QuerySessionLogin> queryLoginOf(const TransmissionReceiveBase& receive,
                                                        uint64_t connectionId) = 0;
};
