/*
 * Defines the start parameters with their types and defaults, and takes new values for them as
 * text. setStartParameterFromText() converts and stores the text first, then isRefusedValue()
 * looks at the typed result, and a refused port or daemon switch is put back from the text saved
 * at the start. isPortStartParameter() drives both the range check and the restore, so a port it
 * leaves out gets neither.
 */
#include "common/variables/start_parameters.h"

#include <cstdint>

#include "common/ids/error_codes.h"
#include "common/variables/default_bind_address.h"
#include "common/variables/variables.h"

namespace {
VariablesPrototype build() {
  VariablesPrototype table;
  // 58 is the highest index plus one, not the number of rows: 5 and 31 have none, which leaves 56.
  // The four query addresses default to the probed list, while voice_ip and filetransfer_ip
  // default to empty text. Ports are added as int, wide enough to hold a value beyond 65535 until
  // it is checked. The last default is 1 << 20 = 1048576 bytes.
  table.reserve(58)
      .addBool("create_default_virtualserver", 0, 0, true)
      .addString("machine_id", 1, 0x1, "")
      .addInt("default_voice_port", 2, 0x1, 9987)
      .addString("voice_ip", 3, 0x1, "")
      .addUInt64("threads_voice_udp", 4, 0, 5ull)
      .addInt("filetransfer_port", 6, 0x1, 30033)
      .addString("filetransfer_ip", 7, 0x1, "")
      .addInt("query_port", 8, 0x1, 10011)
      .addString("query_ip", 9, 0x1, defaultBindAddress())
      .addString("query_ip_allowlist", 10, 0x1, "query_ip_allowlist.txt|query_ip_whitelist.txt")
      .addString("query_ip_denylist", 11, 0x1, "query_ip_denylist.txt|query_ip_blacklist.txt")
      .addBool("clear_database", 12, 0, false)
      .addString("serveradmin_password", 13, 0, "")
      .addString("dbplugin", 14, 0x1, "kl3db_sqlite3")
      .addString("dbpluginparameter", 15, 0x1, "")
      .addString("dbsqlpath", 16, 0x1, "sql/")
      .addString("dbsqlcreatepath", 17, 0x1, "create_sqlite/")
      .addInt("dbconnections", 18, 0x1, 10)
      .addString("logpath", 19, 0x1, "logs")
      .addBool("createinifile", 20, 0, false)
      .addString("inifile", 21, 0, "kl3server.ini")
      .addBool("logquerycommands", 22, 0x1, false)
      .addUInt64("dbclientkeepdays", 23, 0x1, 30ull)
      .addUInt64("no_permission_update", 24, 0, 0)
      .addBool("open_win_console", 25, 0, false)
      .addBool("no_password_dialog", 26, 0, false)
      .addBool("logappend", 27, 0x1, false)
      .addBool("query_skipbruteforcecheck", 28, 0x1, false)
      .addUInt("query_buffer_mb", 29, 0x1, 20u)
      .addString("http_proxy", 30, 0x1, "")
      .addString("serverquerydocs_path", 32, 0x1, "serverquerydocs/")
      .addString("query_ssh_ip", 33, 0x1, defaultBindAddress())
      .addInt("query_ssh_port", 34, 0x1, 10022)
      .addString("query_protocols", 35, 0x1, "raw,http,ssh")
      .addString("query_ssh_rsa_host_key", 36, 0x1, "ssh_host_rsa_key")
      .addUInt("query_timeout", 37, 0x1, 300u)
      .addBool("version", 38, 0, false)
      .addString("crashdumps_path", 39, 0, "crashdumps/")
      .addBool("daemon", 40, 0, false)
      .addString("pid_file", 41, 0, "")
      .addBool("hints_enabled", 42, 0, false)
      .addString("query_http_ip", 43, 0x1, defaultBindAddress())
      .addInt("query_http_port", 44, 0x1, 10080)
      .addString("query_https_ip", 45, 0x1, defaultBindAddress())
      .addInt("query_https_port", 46, 0x1, 10443)
      .addString("query_https_certificate_file", 47, 0, "")
      .addString("query_https_private_key_file", 48, 0, "")
      .addUInt("query_pool_size", 49, 0x1, 2u)
      .addString("mmdbpath", 50, 0x1, "")
      .addUInt("logquerytiminginterval", 51, 0x1, 0u)
      .addString("http_file_transfer_settings_file", 52, 0, "")
      .addString("handshake_private_key", 53, 0, "")
      .addString("weblist_host", 54, 0, "")
      .addString("http_ca_file", 55, 0, "")  // empty: the system CA store
      .addString("revocation_host", 56, 0, "")
      .addUInt64("voice_send_queue_bytes", 57, 0, uint64_t{1} << 20);
  return VariablesPrototype::moveConstruct(table);
}
}  // namespace

const VariablesPrototype& startParameterPrototype() {
  static const VariablesPrototype prototype = build();
  return prototype;
}

// A new port parameter needs a case here as well as a table row and an enumerator; without the
// case, 0 or 70000 would be accepted and kept.
bool isPortStartParameter(uint64_t index) {
  switch (index) {
    case start_param::default_voice_port:
    case start_param::filetransfer_port:
    case start_param::query_port:
    case start_param::query_ssh_port:
    case start_param::query_http_port:
    case start_param::query_https_port:
      return true;
    default:
      return false;
  }
}

namespace {
// Values that convert but that no start can carry out.
bool isRefusedValue(const Variables& parameters, uint64_t index) {
  if (isPortStartParameter(index)) {
    // Read as 32 bits so that an oversized number stays visible: 70000 is refused here, where a
    // 16-bit read would have turned it into 4464.
    const int32_t port = parameters.getVariableAsInt(index);
    return port < 1 || port > 65535;
  }
  // kl3server never puts itself in the background: a service manager does
  // (see the README's systemd unit). A start asked to would look finished to
  // whoever waits for it to fork, so it is refused instead of ignored.
  if (index == start_param::daemon) return parameters.getVariableAsBool(index);
  return false;
}
}  // namespace

// Example: query_port holds 10011 and the text is "70000". The conversion succeeds and stores
// 70000, the range check turns the result into ERROR_invalid_parameter, and "10011" is written
// back, so the caller sees an error and an unchanged port.
ResultCode setStartParameterFromText(Variables& parameters, uint64_t index, std::string_view text) {
  // Taken before the item is overwritten, and held in a string of its own so the next call cannot
  // change it.
  const std::string previous = parameters.getVariableAsString(index);
  ResultCode result = parameters.setVariableAsString(index, text);
  // Looks at the value only after a successful conversion, so a conversion error keeps its own
  // code.
  if (result == ERROR_ok && isRefusedValue(parameters, index)) result = ERROR_invalid_parameter;
  // A refused port or switch keeps its value (a failed conversion would
  // leave a port 0). The previous text came from this item, so it converts
  // back. Other items hold what their failed conversion left.
  if (result != ERROR_ok && (isPortStartParameter(index) || index == start_param::daemon))
    parameters.setVariableAsString(index, previous).ignore();
  // The outcome of the restore is ignored, so a refusal still returns its own code.
  return result;
}
