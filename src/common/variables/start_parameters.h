#pragma once
// The start parameters: name=value pairs from the command line and the ini
// file. Flag 0x1 marks the parameters of the ini file's original set; what
// createinifile writes is chosen by value instead (variables.h, saveToFile).
// Built on first use and read-only afterwards; safe to read from any thread.

#include <cstdint>
#include <string_view>

#include "common/ids/result_code.h"
#include "common/variables/variables_prototype.h"

namespace start_param {
enum : uint64_t {
  create_default_virtualserver = 0,
  machine_id = 1,
  default_voice_port = 2,
  voice_ip = 3,
  threads_voice_udp = 4,
  filetransfer_port = 6,
  filetransfer_ip = 7,
  query_port = 8,
  query_ip = 9,
  query_ip_allowlist = 10,
  query_ip_denylist = 11,
  clear_database = 12,
  serveradmin_password = 13,
  dbplugin = 14,
  dbpluginparameter = 15,
  dbsqlpath = 16,
  dbsqlcreatepath = 17,
  dbconnections = 18,
  logpath = 19,
  createinifile = 20,
  inifile = 21,
  logquerycommands = 22,
  dbclientkeepdays = 23,
  no_permission_update = 24,
  open_win_console = 25,
  no_password_dialog = 26,
  logappend = 27,
  query_skipbruteforcecheck = 28,
  query_buffer_mb = 29,
  http_proxy = 30,
  serverquerydocs_path = 32,
  query_ssh_ip = 33,
  query_ssh_port = 34,
  query_protocols = 35,
  query_ssh_rsa_host_key = 36,
  query_timeout = 37,
  version = 38,
  crashdumps_path = 39,
  daemon = 40,
  pid_file = 41,
  hints_enabled = 42,
  query_http_ip = 43,
  query_http_port = 44,
  query_https_ip = 45,
  query_https_port = 46,
  query_https_certificate_file = 47,
  query_https_private_key_file = 48,
  query_pool_size = 49,
  mmdbpath = 50,
  logquerytiminginterval = 51,
  http_file_transfer_settings_file = 52,
  // base64 of the 32-byte Ed25519 scalar of the voice handshake; empty: a
  // fresh key pair per virtual server at its start.
  handshake_private_key = 53,
  // The public server list's host; empty: nothing is announced.
  weblist_host = 54,
  // CA certificates the HTTPS client checks server chains against.
  http_ca_file = 55,
  // The host (with an optional ":port") of the service the revocation lists
  // are downloaded from over HTTPS; empty: no download, the lists come from
  // the database only.
  revocation_host = 56,
  // Bytes of commands one voice client may have waiting or in flight; a
  // client that does not acknowledge them is disconnected past this; 0: no
  // bound.
  voice_send_queue_bytes = 57,
};
}  // namespace start_param

const VariablesPrototype& startParameterPrototype();

class Variables;

// True for the parameters that name a TCP or UDP port.
bool isPortStartParameter(uint64_t index);

// Sets a start parameter from its text: the item's own conversion and, for a
// port, the range 1..65535, so a port no socket can have is refused while the
// command line or the ini file is read, before anything is made; daemon=1 is
// refused too (the server always runs in the foreground). A refused port or
// daemon leaves the item as it was (other items hold what their failed
// conversion left); the result is 0 or an error code.
ResultCode setStartParameterFromText(Variables& parameters, uint64_t index, std::string_view text);
