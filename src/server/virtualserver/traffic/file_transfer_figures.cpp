// What the server adds to its own and its clients' connection information:
// the figures of the file transfers.

#include <cmath>
#include <cstdint>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/virtualserver/traffic/server_traffic.h"
#include "server/virtualserver/virtualserver_kl3.h"

ResultCode ServerTraffic::appendServerFileTransferStats(CommandBuilder& builder) {
  filetransfer::FileManager* service = fileManagerOf(m_Server);
  if (service == nullptr) return ERROR_ok;
  uint32_t error = ERROR_ok;
  const bandwidth::BandwidthRates rates = service->getServerStats(m_Server.getServerID(), service->now(), error);
  if (error != ERROR_ok) return error;
  builder.addUInt64("connection_filetransfer_bandwidth_sent", static_cast<uint64_t>(std::llround(rates.shortRateSent)));
  builder.addUInt64("connection_filetransfer_bandwidth_received",
                    static_cast<uint64_t>(std::llround(rates.shortRateReceived)));
  builder.addUInt64("connection_filetransfer_bytes_sent_total", rates.totalSent);
  builder.addUInt64("connection_filetransfer_bytes_received_total", rates.totalReceived);
  return ERROR_ok;
}

ResultCode ServerTraffic::appendFileTransferStatsById(uint16_t, CommandBuilder& builder) {
  // The figures of a client's running transfers come with the file-transfer
  // service; a server without one reports none.
  builder.addUInt64("connection_filetransfer_bandwidth_sent", 0);
  builder.addUInt64("connection_filetransfer_bandwidth_received", 0);
  return ERROR_ok;
}

// The overrides the base's connection-information reports call.
ResultCode VirtualServer::appendServerFileTransferStats(CommandBuilder& builder) {
  return traffic().appendServerFileTransferStats(builder);
}

ResultCode VirtualServer::appendFileTransferStatsById(uint16_t clientId, CommandBuilder& builder) {
  return traffic().appendFileTransferStatsById(clientId, builder);
}
