#pragma once
// How the manager turns a server id, a voice port and a property set into a
// running virtual server, and what it asks of a running one. Every path that
// brings a server up (loading at start, the default server, creating,
// starting) goes through one VirtualServerAssembly, so the server core has a
// single meeting point with the manager.
//
// Threads: called on the thread of the manager operation that needs it
// (start-up thread, command handlers, the tick on the timer thread).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ids/result_code.h"
#include "server/host/host_interface.h"
#include "server/virtualserver/base/init_flags.h"

class Variables;
class VirtualServer;
class VirtualServerManager;
struct FileTransferEvent;

class VirtualServerAssembly {
 public:
  virtual ~VirtualServerAssembly() = default;

  // The server object, not initialised yet. Its shared reference stops the
  // server when the last holder lets go, then frees it.
  virtual std::shared_ptr<VirtualServer> create(uint64_t serverId, uint16_t port, const Variables& properties,
                                                const std::vector<std::string>& voiceAddresses) = 0;
  // Stored properties, channel tree, voice port (unless virtual) and status
  // 2, or 3 for a virtual start. 0 or an error code.
  // The channel list is taken over.
  virtual ResultCode init(VirtualServer& server, KL3ChannelCreationParamsList channels,
                          const VirtualServerInitFlags& flags) = 0;
  // Binds the voice port of a server that runs virtually: status 3 -> 2, or
  // it stays 3 and the bind error comes back.
  virtual ResultCode start(VirtualServer& server, const std::vector<std::string>& voiceAddresses) = 0;
  // Announces the first ServerAdmin privilege key of a new server: the key
  // goes to standard output only, the log learns that one was made.
  virtual void printServerAdminToken(VirtualServer& server, const std::string& token) = 0;
  // The text the clients are told when the server stops (empty: default).
  virtual void setShutdownMessage(VirtualServer& server, const std::string& text) = 0;
  // The tick's housekeeping steps of an online server, each deciding by its
  // own interval whether it has work at nowMs.
  virtual void runPeriodicSteps(VirtualServer& server, int64_t nowMs) = 0;
  virtual void handleFileTransferEnd(VirtualServer& server, const FileTransferEvent& event) = 0;
  // Deletes one stored client that was not seen for too long; true when a
  // client was deleted.
  virtual bool pruneClient(VirtualServer& server, uint64_t clientDatabaseId) = 0;
  // Zeroes the monthly traffic counters the server keeps in memory.
  virtual void resetMonthlyTraffic(VirtualServer& server) = 0;
};

// The assembly on the server core of this tree.
std::unique_ptr<VirtualServerAssembly> makeCoreAssembly(VirtualServerManager& manager);
