#pragma once
// What the server asks of the ServerQuery side: bind its listeners once the
// servers are loading, take connections once the start is ready for logins,
// report where they listen, and stop. The program hands
// in a factory before the library starts; the server library itself knows
// nothing of how query sessions are served.
//
// Threads: the factory is set on the main thread before the start and read
// by the start; a service's calls come from the manager's owner thread
// (start, stop, reloadFiles) or from command handlers (bindings).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class Http_Query_Services;
class Query_Prompt_Services;
class SCBody;

class QueryService {
 public:
  virtual ~QueryService() = default;
  // Binds the listeners; a port that cannot be bound ends the process.
  // Connections wait in the listening sockets until acceptConnections.
  virtual void open() = 0;
  // Starts taking connections: from here on a session may log in.
  virtual void acceptConnections() = 0;
  // Closes the listeners and ends every session; must run before the command
  // layer the sessions hand lines to goes away. A second call does nothing.
  virtual void stop() = 0;
  // Local addresses of every listening socket.
  virtual std::vector<std::string> getBindings() = 0;
  // Reads the listeners' files again (the HTTPS certificate and key): a new
  // connection gets what was loaded, running ones keep what they began with,
  // and a file that fails to load leaves the old state, with an ERROR.
  virtual void reloadFiles() = 0;
};

struct QueryServiceSettings {
  uint32_t poolSize = 0;
  // The addresses stored as query bindings, used when no query address was set.
  std::function<std::vector<std::string>()> storedQueryBindings;
  // What the HTTP query asks the server: keys, scopes, ports, logins.
  std::shared_ptr<Http_Query_Services> httpServices;
  // What the SSH terminal's prompt shows: login name, voice port, status.
  std::shared_ptr<Query_Prompt_Services> promptServices;
};

// `commands` receives every command line and outlives the service.
using QueryServiceFactory =
    std::function<std::shared_ptr<QueryService>(SCBody& commands, QueryServiceSettings settings)>;

// Without a factory the instance runs without ServerQuery listeners.
void setQueryServiceFactory(QueryServiceFactory factory);
const QueryServiceFactory& queryServiceFactory();
