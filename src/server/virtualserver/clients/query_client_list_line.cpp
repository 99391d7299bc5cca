#include "server/virtualserver/clients/query_client_list_line.h"

#include "common/text/command_builder.h"
#include "common/variables/variables.h"

namespace {

// The client properties of a list line.
constexpr uint32_t kListFlags = 0x22;

}  // namespace

std::string queryClientListLine(const VirtualServerBase::OnlineClient& client, uint16_t clientId) {
  CommandBuilder line;
  line.addUShort("clid", clientId);
  if (client.properties != nullptr) {
    // The whole entry a voice client's list line carries, its groups, talk
    // power and needed view power included (the viewer hides a session its
    // view power does not reach).
    line.addToken(client.properties->toParameterString(kListFlags, false));
    return line.str();
  }
  line.addUInt64("client_database_id", client.databaseId);
  line.addKeyValue("client_nickname", client.nickname, true);
  line.addUShort("client_type", kQueryClientType);
  line.addKeyValue("client_unique_identifier", client.uniqueId, true);
  return line.str();
}
