// What the server adds to its own connection information: the figures of
// its file transfers.

#include <cmath>
#include <cstdint>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "server/filetransfer/file_transfer_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

uint32_t VirtualServer::appendServerFileTransferStats(CommandBuilder& builder) {
  filetransfer::FileManager* service = fileManagerOf(*this);
  // A server without a file service is no error: the builder gets no file transfer fields and the
  // caller carries on.
  if (service == nullptr) return ERROR_ok;
  uint32_t error = ERROR_ok;
  const bandwidth::BandwidthRates rates = service->getServerStats(getServerID(), service->now(), error);
  // Checked before the first field is added, so a failure leaves the builder unchanged.
  if (error != ERROR_ok) return error;
  // The rates are fractional and are rounded to the nearest whole number, halves away from zero:
  // 1536.5 is sent as 1537. The totals below go out unrounded.
  builder.addUInt64("connection_filetransfer_bandwidth_sent", static_cast<uint64_t>(std::llround(rates.shortRateSent)));
  builder.addUInt64("connection_filetransfer_bandwidth_received",
                    static_cast<uint64_t>(std::llround(rates.shortRateReceived)));
  builder.addUInt64("connection_filetransfer_bytes_sent_total", rates.totalSent);
  builder.addUInt64("connection_filetransfer_bytes_received_total", rates.totalReceived);
  return ERROR_ok;
}
