/*
 * Numbers the connection properties for lookups in the table that connectionPropertyPrototype()
 * returns. Indices 8 to 51 are eleven groups of four in the fixed order speech, keepalive,
 * control, total, so a value can be found by arithmetic on its group's first index. The numbers
 * must stay equal to the indices given to the adders in connection_properties.cpp, since neither
 * side checks the other.
 */
#pragma once
// The properties of one client connection: round trip, traffic and loss
// statistics and addresses. Nothing here is persisted.
// Built on first use and read-only afterwards; safe to read from any thread.

#include <cstdint>

#include "common/variables/variables_prototype.h"

namespace connection_prop {
// A group's first index plus 0 to 3 picks the kind: connection_bytes_received_speech is 20, so
// control is 20 + 2 = 22 and total is 20 + 3 = 23. A value inserted inside a group would break
// this for that group and shift the ones after it.
enum : uint64_t {
  connection_ping = 0,
  connection_ping_deviation = 1,
  connection_connected_time = 2,
  connection_idle_time = 3,
  connection_client_ip = 4,
  connection_client_port = 5,
  connection_server_ip = 6,
  connection_server_port = 7,
  connection_packets_sent_speech = 8,
  connection_packets_sent_keepalive = 9,
  connection_packets_sent_control = 10,
  connection_packets_sent_total = 11,
  connection_bytes_sent_speech = 12,
  connection_bytes_sent_keepalive = 13,
  connection_bytes_sent_control = 14,
  connection_bytes_sent_total = 15,
  connection_packets_received_speech = 16,
  connection_packets_received_keepalive = 17,
  connection_packets_received_control = 18,
  connection_packets_received_total = 19,
  connection_bytes_received_speech = 20,
  connection_bytes_received_keepalive = 21,
  connection_bytes_received_control = 22,
  connection_bytes_received_total = 23,
  connection_packetloss_speech = 24,
  connection_packetloss_keepalive = 25,
  connection_packetloss_control = 26,
  connection_packetloss_total = 27,
  connection_server2client_packetloss_speech = 28,
  connection_server2client_packetloss_keepalive = 29,
  connection_server2client_packetloss_control = 30,
  connection_server2client_packetloss_total = 31,
  connection_client2server_packetloss_speech = 32,
  connection_client2server_packetloss_keepalive = 33,
  connection_client2server_packetloss_control = 34,
  connection_client2server_packetloss_total = 35,
  connection_bandwidth_sent_last_second_speech = 36,
  connection_bandwidth_sent_last_second_keepalive = 37,
  connection_bandwidth_sent_last_second_control = 38,
  connection_bandwidth_sent_last_second_total = 39,
  connection_bandwidth_sent_last_minute_speech = 40,
  connection_bandwidth_sent_last_minute_keepalive = 41,
  connection_bandwidth_sent_last_minute_control = 42,
  connection_bandwidth_sent_last_minute_total = 43,
  connection_bandwidth_received_last_second_speech = 44,
  connection_bandwidth_received_last_second_keepalive = 45,
  connection_bandwidth_received_last_second_control = 46,
  connection_bandwidth_received_last_second_total = 47,
  connection_bandwidth_received_last_minute_speech = 48,
  connection_bandwidth_received_last_minute_keepalive = 49,
  connection_bandwidth_received_last_minute_control = 50,
  connection_bandwidth_received_last_minute_total = 51,
  // Skips 52 to 61. The table still has int rows there, named "0" to "9", so a loop over the table
  // meets ten properties without an enumerator.
  connection_filetransfer_bandwidth_sent = 62,
  connection_filetransfer_bandwidth_received = 63,
  // Received comes before sent here, the reverse of the two bandwidth entries above, so the same
  // offset does not work for both pairs.
  connection_filetransfer_bytes_received_total = 64,
  connection_filetransfer_bytes_sent_total = 65,
};
}  // namespace connection_prop

const VariablesPrototype& connectionPropertyPrototype();
