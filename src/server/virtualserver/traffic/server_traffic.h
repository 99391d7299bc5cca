#pragma once
// The traffic figures of one virtual server: the month and total counters of
// transferred file bytes (in memory and in the server's row) and the
// file-transfer figures of the connection information.
//
// Owned by its VirtualServer, which outlives it. It holds no state of its
// own: the counters are properties of the server and its clients.
// addTransferredBytes and resetMonthlyTraffic take the server's ServerLock
// themselves; the append functions run inside the connection-information
// reports, whose callers hold it. Calls the file-transfer service of the
// server (fileManagerOf) and nothing of the other components.

#include <cstdint>

#include "common/ids/result_code.h"

class CommandBuilder;
class VirtualServer;

class ServerTraffic {
 public:
  explicit ServerTraffic(VirtualServer& server) : m_Server(server) {}
  ServerTraffic(const ServerTraffic&) = delete;
  ServerTraffic& operator=(const ServerTraffic&) = delete;

  // Counts transferred file bytes into the month and total counters, in
  // memory and in the server's row.
  ResultCode addTransferredBytes(uint64_t uploaded, uint64_t downloaded);
  // A new calendar month: zeroes the monthly byte counters of the server and
  // of every client in memory (the stored ones are cleared by the manager);
  // the totals stay.
  void resetMonthlyTraffic();

  // Connection information: without a file-transfer service both figures
  // are 0.
  ResultCode appendFileTransferStatsById(uint16_t clientId, CommandBuilder& builder);
  // --- server connection information (file_transfer_figures.cpp)
  // The server's file-transfer rates and byte totals; nothing without a
  // file-transfer service, ERROR_invalid_server_connection_handler_id when the service does not know the server.
  ResultCode appendServerFileTransferStats(CommandBuilder& builder);

 private:
  VirtualServer& m_Server;
};
