/*
 * Turns command text into a checked set of virtual-server properties and hands such a set to the
 * manager, which builds the server. Reading and value checking are separate steps:
 * readServerProperties parses and refuses read-only items, while the range and validity checks run
 * in createVirtualServer. The template edit uses the first step alone and therefore has to run
 * checkVirtualServerProperties itself.
 */
#include "server/commands/server_creation.h"

#include "common/ids/error_codes.h"
#include "common/variables/variables.h"
#include "common/variables/virtual_server_properties.h"
#include "server/manager/virtualservermanager.h"
#include "server/virtualserver/settings/client_serveredit.h"

using namespace server_prop;

const std::initializer_list<uint64_t> kServerCreateReadOnly = {
    virtualserver_unique_identifier,
    virtualserver_platform,
    virtualserver_version,
    virtualserver_clientsonline,
    virtualserver_channelsonline,
    virtualserver_created,
    virtualserver_uptime,
    virtualserver_keypair,
    virtualserver_filebase,
    virtualserver_flag_password,
    virtualserver_id,
    virtualserver_client_connections,
    virtualserver_query_client_connections,
    virtualserver_month_bytes_downloaded,
    virtualserver_month_bytes_uploaded,
    virtualserver_total_bytes_downloaded,
    virtualserver_total_bytes_uploaded,
    virtualserver_capability_extensions,
};

// The template also keeps what only a real server has: its password, port,
// autostart flag and machine.
const std::initializer_list<uint64_t> kTemplateOnlyReadOnly = {
    virtualserver_password,
    virtualserver_port,
    virtualserver_autostart,
    virtualserver_machine_id,
};

// The set must be fresh: an item already marked as changed would count as given by the command and
// could be refused.
ResultCode readServerProperties(std::string_view commandText, Variables& properties,
                                std::initializer_list<uint64_t> alsoReadOnly) {
  if (const ResultCode code = properties.setFromParameterString(commandText); code != ERROR_ok) return code;
  // Refusal goes by whether an item was given, not by its value, so repeating a read-only item's
  // present value is refused too.
  for (const auto& list : {kServerCreateReadOnly, alsoReadOnly})
    for (uint64_t index : list)
      if (properties.isVariableChanged(index)) return ERROR_invalid_parameter;
  properties.validateUtf8Variable(virtualserver_name, true);
  properties.validateUtf8Variable(virtualserver_welcomemessage, false);
  return ERROR_ok;
}

// On entry created.port is the wanted port; the manager fills in the port, id and token, which are
// meaningful only when ERROR_ok is returned.
ResultCode createVirtualServer(VirtualServerManager& manager, const Variables& properties, CreatedServer& created) {
  if (const ResultCode code = checkVirtualServerProperties(properties); code != ERROR_ok) return code;
  // The password comes in plain text; a new identity is made.
  return manager.addServer(properties, KL3ChannelCreationParamsList{}, false, "", created.port, created.serverId,
                           created.token);
}
