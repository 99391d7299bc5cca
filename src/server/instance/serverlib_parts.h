#pragma once
// The parts of the server start that belong to subsystems built apart from
// the start itself: the UDP server of the voice ports and the virtual server
// manager (which loads the virtual servers and opens the ServerQuery
// listeners, while the servers come up behind them). The start reaches them through these factories, so the start
// and stop order lives in one place and tests can watch it.
//
// A factory that builds nothing (returns null) leaves its steps out;
// the defaults build the real UDPServer and VirtualServerManager (with its
// command dispatcher).
//
// Threads: the factories are set before the start and called on the thread
// that runs it.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/ids/result_code.h"
#include "server/host/host_interface.h"

class Cryptlib;
class Query_Api_Key_Manager;
struct RevocationLists;

// The UDP server: its threads run from its construction until shutdown().
class ServerLibUdpPart {
 public:
  virtual ~ServerLibUdpPart() = default;
  // Releases its work, closes every socket and waits for its threads.
  virtual void shutdown() = 0;
};

// The virtual server manager. Destroying it stops every virtual server.
class ServerLibManagerPart {
 public:
  virtual ~ServerLibManagerPart() = default;
  // Begins loading the virtual servers marked for autostart: a non-zero
  // result means none will be. They may come up after it returns; then
  // `whenLoaded` gets 0 or the error that stopped the loading, once, on
  // another thread.
  virtual ResultCode beginLoadingServers(std::function<void(ResultCode)> whenLoaded) = 0;
  // Binds the ServerQuery listeners; a port that cannot be bound ends the
  // process. Connections wait until acceptQueryConnections.
  virtual void openQueryListeners() = 0;
  // The listeners take connections: sessions may log in from here on.
  virtual void acceptQueryConnections() = 0;
  // Makes the default server of a database without servers, after the
  // listeners: 0 or the error that stopped it.
  virtual ResultCode createDueDefaultServer() = 0;
  // Has the ServerQuery side read its files again (the HTTPS certificate
  // and key); from the host's main thread while the server runs.
  virtual void reloadFiles() {}
  // The lists identity proofs are checked against; before loadServers.
  virtual void setRevocationLists(const RevocationLists* /*lists*/) {}
  // The API keys the running server knows (loaded when it was built); a key
  // made later must be added there too. Null when there is no such store.
  virtual std::shared_ptr<Query_Api_Key_Manager> apiKeys() { return nullptr; }
};

struct ServerLibPartFactories {
  std::function<std::unique_ptr<ServerLibUdpPart>(uint64_t voiceThreads, const KL3ServerCallbacks& callbacks)>
      makeUdpServer;
  // Sets `result` to an error code when the manager could not be built
  // completely; the start keeps what it returns either way.
  std::function<std::unique_ptr<ServerLibManagerPart>(ServerLibUdpPart* udpServer, const KL3ServerCallbacks& callbacks,
                                                      const Cryptlib& crypto, ResultCode& result)>
      makeManager;
};

// The factories the start uses.
ServerLibPartFactories& serverLibPartFactories();
// Puts the defaults back.
void resetServerLibPartFactories();
