/*
 * Builds the table of connection properties and hands out one shared object. A row gives a name,
 * an index, a flags word and a default, and the adder called for it fixes the stored type. The
 * first call of the accessor runs build(), which in turn asks defaultBindAddress() for the two
 * address defaults, so the IPv6 probe happens no later than that call. Later calls only return the
 * finished table.
 */
#include "common/variables/connection_properties.h"

#include <cstdint>

#include "common/variables/default_bind_address.h"

namespace {
// Fills a local table in index order. The chain's own result is dropped, so the adders have to
// work on `table` itself for the rows to be there at the return.
VariablesPrototype build() {
  VariablesPrototype table;
  // 66 is the highest index, 65, plus one, and each index from 0 up has a row. Rows 52 to 61 are
  // named by single digits and keep 62 to 65 in place for the file transfer values. Flags combine
  // bits: 0x482 is 0x400 + 0x80 + 0x2, and 0x600, on the addresses and ports, is 0x400 + 0x200. No
  // row has bit 0x1, the mark of persisted items, and connection_connected_time is the only one
  // without 0x400. Indices and names must match the connection_prop enum.
  table.reserve(66)
      .addDouble("connection_ping", 0, 0x402, 0.0)
      .addDouble("connection_ping_deviation", 1, 0x402, 0.0)
      .addUInt64("connection_connected_time", 2, 0x2, 0)
      .addUInt64("connection_idle_time", 3, 0x400, 0)
      .addString("connection_client_ip", 4, 0x600, defaultBindAddress())
      .addUInt("connection_client_port", 5, 0x600, 0u)
      .addString("connection_server_ip", 6, 0x600, defaultBindAddress())
      .addUInt("connection_server_port", 7, 0x600, 0u)
      .addUInt64("connection_packets_sent_speech", 8, 0x402, 0)
      .addUInt64("connection_packets_sent_keepalive", 9, 0x402, 0)
      .addUInt64("connection_packets_sent_control", 10, 0x402, 0)
      .addUInt64("connection_packets_sent_total", 11, 0x400, 0)
      .addUInt64("connection_bytes_sent_speech", 12, 0x402, 0)
      .addUInt64("connection_bytes_sent_keepalive", 13, 0x402, 0)
      .addUInt64("connection_bytes_sent_control", 14, 0x402, 0)
      .addUInt64("connection_bytes_sent_total", 15, 0x400, 0)
      .addUInt64("connection_packets_received_speech", 16, 0x402, 0)
      .addUInt64("connection_packets_received_keepalive", 17, 0x402, 0)
      .addUInt64("connection_packets_received_control", 18, 0x402, 0)
      .addUInt64("connection_packets_received_total", 19, 0x400, 0)
      .addUInt64("connection_bytes_received_speech", 20, 0x402, 0)
      .addUInt64("connection_bytes_received_keepalive", 21, 0x402, 0)
      .addUInt64("connection_bytes_received_control", 22, 0x402, 0)
      .addUInt64("connection_bytes_received_total", 23, 0x400, 0)
      .addDouble("connection_packetloss_speech", 24, 0x400, 0.0)
      .addDouble("connection_packetloss_keepalive", 25, 0x400, 0.0)
      .addDouble("connection_packetloss_control", 26, 0x400, 0.0)
      .addDouble("connection_packetloss_total", 27, 0x400, 0.0)
      .addDouble("connection_server2client_packetloss_speech", 28, 0x482, 0.0)
      .addDouble("connection_server2client_packetloss_keepalive", 29, 0x482, 0.0)
      .addDouble("connection_server2client_packetloss_control", 30, 0x482, 0.0)
      .addDouble("connection_server2client_packetloss_total", 31, 0x482, 0.0)
      .addDouble("connection_client2server_packetloss_speech", 32, 0x408, 0.0)
      .addDouble("connection_client2server_packetloss_keepalive", 33, 0x408, 0.0)
      .addDouble("connection_client2server_packetloss_control", 34, 0x408, 0.0)
      .addDouble("connection_client2server_packetloss_total", 35, 0x408, 0.0)
      .addUInt64("connection_bandwidth_sent_last_second_speech", 36, 0x402, 0)
      .addUInt64("connection_bandwidth_sent_last_second_keepalive", 37, 0x402, 0)
      .addUInt64("connection_bandwidth_sent_last_second_control", 38, 0x402, 0)
      .addUInt64("connection_bandwidth_sent_last_second_total", 39, 0x400, 0)
      .addUInt64("connection_bandwidth_sent_last_minute_speech", 40, 0x402, 0)
      .addUInt64("connection_bandwidth_sent_last_minute_keepalive", 41, 0x402, 0)
      .addUInt64("connection_bandwidth_sent_last_minute_control", 42, 0x402, 0)
      .addUInt64("connection_bandwidth_sent_last_minute_total", 43, 0x400, 0)
      .addUInt64("connection_bandwidth_received_last_second_speech", 44, 0x402, 0)
      .addUInt64("connection_bandwidth_received_last_second_keepalive", 45, 0x402, 0)
      .addUInt64("connection_bandwidth_received_last_second_control", 46, 0x402, 0)
      .addUInt64("connection_bandwidth_received_last_second_total", 47, 0x400, 0)
      .addUInt64("connection_bandwidth_received_last_minute_speech", 48, 0x402, 0)
      .addUInt64("connection_bandwidth_received_last_minute_keepalive", 49, 0x402, 0)
      .addUInt64("connection_bandwidth_received_last_minute_control", 50, 0x402, 0)
      .addUInt64("connection_bandwidth_received_last_minute_total", 51, 0x400, 0)
      .addInt("0", 52, 0x400, 0)
      .addInt("1", 53, 0x400, 0)
      .addInt("2", 54, 0x400, 0)
      .addInt("3", 55, 0x400, 0)
      .addInt("4", 56, 0x400, 0)
      .addInt("5", 57, 0x400, 0)
      .addInt("6", 58, 0x400, 0)
      .addInt("7", 59, 0x400, 0)
      .addInt("8", 60, 0x400, 0)
      .addInt("9", 61, 0x400, 0)
      .addUInt64("connection_filetransfer_bandwidth_sent", 62, 0x400, 0)
      .addUInt64("connection_filetransfer_bandwidth_received", 63, 0x400, 0)
      .addUInt64("connection_filetransfer_bytes_received_total", 64, 0x400, 0)
      .addUInt64("connection_filetransfer_bytes_sent_total", 65, 0x400, 0);
  // The filled local is given up here; nothing reads `table` after this call.
  return VariablesPrototype::moveConstruct(table);
}
}  // namespace

const VariablesPrototype& connectionPropertyPrototype() {
  // If several threads make the first call at once, one runs build() and the others wait for it.
  // If build() throws, the static stays unset and the next call tries again.
  static const VariablesPrototype prototype = build();
  return prototype;
}
