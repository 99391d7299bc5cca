// What one client does to another online client: edit its description or
// talker flag (clientedit), or poke it with a short text (clientpoke).

#include <string>
#include <system_error>
#include <vector>

#include "common/text/command_builder.h"
#include "common/text/display_text.h"
#include "common/ids/error_codes.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/parameter_parser.h"
#include "common/ids/permission_ids.h"
#include "common/text/utf8.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "server/database/client_statements.h"
#include "server/database/property_rows.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/shared/client_place.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

using namespace client_prop;

constexpr uint32_t kListFlags = 0x22;
constexpr size_t kMaxPokeCodePoints = 100;

}  // namespace

ResultCode ClientOperations::clientEdit(uint16_t invokerId, uint16_t targetId, ParameterParser& parameters) {
  ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  if (tree == nullptr) return ERROR_invalid_clientid;
  ClientPlace invoker;
  if (invokerId != 0) {
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    m_Server.touchClient(invokerId);
  }
  ClientPlace target;
  if (!m_Server.findClientPlace(targetId, target) || target.properties == nullptr) return ERROR_invalid_clientid;

  Variables scratch(clientPropertyPrototype());
  // What loaded before a bad pair counts; the checks below judge the rest.
  scratch.setFromParameters(parameters, 0xffff).ignore();
  const bool description = scratch.isVariableChanged(client_description);
  const bool talker = scratch.isVariableChanged(client_is_talker);
  for (uint64_t index = 0; index < scratch.itemCount(); ++index) {
    if (scratch.isVariableChanged(index) && index != client_description && index != client_is_talker)
      return ERROR_invalid_parameter;
  }
  if (description == talker) return ERROR_invalid_parameter;

  const uint64_t channelId = target.channelId;
  if (invokerId != 0) {
    const auto granted = [&](PermissionId permission) {
      return m_Server.permissions().resolveClientPermission(invoker.databaseId, channelId, idOf(permission)) != 0;
    };
    if (description && !granted(PermissionId::b_client_modify_description) &&
        !(granted(PermissionId::b_client_modify_own_description) && target.databaseId == invoker.databaseId)) {
      return refusal(PermissionId::b_client_modify_own_description);
    }
    if (talker && !granted(PermissionId::b_client_set_flag_talker))
      return refusal(PermissionId::b_client_set_flag_talker);
  }

  // A description belongs to the identity: every connection of it takes it.
  std::vector<uint16_t> targets;
  if (description) {
    targets = m_Server.clientIdsOfIdentity(target.databaseId);
    if (targets.empty()) return ERROR_invalid_clientid;
  } else {
    targets.push_back(targetId);
  }
  std::string invokerFields;
  if (invokerId != 0) m_Server.addInvokerFields(invokerFields, invokerId, m_Server.clientNickname(invokerId));

  // Every target passes its checks before anything changes.
  std::vector<ClientPlace> places;
  for (uint16_t id : targets) {
    ClientPlace client;
    if (!m_Server.findClientPlace(id, client) || client.properties == nullptr) continue;
    Channel* channel = client.tree != nullptr ? client.tree->getChannel() : tree->getChannel(client.channelId);
    if (talker) {
      scratch.setVariableAsInt(client_talk_request, 0);
      scratch.setTextVariable(client_talk_request_msg, "");
      if (scratch.getVariableAsBool(client_is_talker)) {
        if (channel == nullptr) continue;
        // A client that may talk anyway can't be made a talker.
        if (client.properties->getVariableAsInt(client_talk_power) >=
            channel->getVariableAsInt(channel_prop::channel_needed_talk_power))
          return ERROR_invalid_parameter;
      }
    }
    if (const ResultCode error = Client::checkChangedVariables(scratch); error != ERROR_ok) return error;
    places.push_back(client);
  }
  // A description is stored once for the identity before any connection
  // shows it: a refused write answers its error and changes nothing.
  if (description && !places.empty()) {
    if (const ResultCode stored = storeDescription(places, scratch); stored.failed()) return stored;
  }
  for (const ClientPlace& client : places) {
    const uint16_t id = client.clientId;
    Channel* channel = client.tree != nullptr ? client.tree->getChannel() : tree->getChannel(client.channelId);
    client.properties->applyChanges(scratch);
    if (client.tree != nullptr) client.tree->updateListEntry();
    m_Server.markClientChanged(id);

    CommandBuilder updated("notifyclientupdated");
    updated.addUShort("clid", id);
    updated.addToken(scratch.toParameterString(kListFlags, true));
    if (id != invokerId) updated.addToken(invokerFields);
    if (channel == nullptr) continue;
    std::vector<uint16_t> viewers;
    channel->getSubscriberIDs(viewers);
    for (uint16_t viewer : viewers)
      m_Server.sendCommandToClient(m_Server.makeCommandPacket(updated, viewer), NOTIFY_VOICE_ONLY,
                                   channel->getChannelID());
  }
  return ERROR_ok;
}

ResultCode ClientOperations::storeDescription(const std::vector<ClientPlace>& places, const Variables& changes) {
  // A voice connection stores its whole set as it will be.
  for (const ClientPlace& client : places) {
    if (client.tree == nullptr) continue;
    const Variables& current = *client.tree;
    Variables stored(current);
    stored.applyChanges(changes);
    return client.tree->storeProperties(stored);
  }
  // Sessions have no Client of their own to store it; the identity's
  // stored set takes the new description. An identity without an entry on
  // this server (an instance login) keeps it for the session.
  const uint64_t databaseId = places.front().databaseId;
  if (!dbClientExists(databaseId, m_Server.getServerID())) return ERROR_ok;
  Variables stored(clientPropertyPrototype());
  const ResultCode loaded = loadPropertiesById(stored, PropertyTable::client, databaseId, m_Server.getServerID());
  // An entry without property rows yet starts from the defaults; any other
  // failure must not overwrite what is stored with them.
  if (loaded.failed() && loaded != ERROR_database_empty_result_set) return loaded;
  stored.applyChanges(changes);
  return saveVariablesToDatabase(stored, PropertyTable::client, databaseId, m_Server.getServerID());
}

ResultCode ClientOperations::clientPoke(uint16_t invokerId, uint16_t targetId, const std::string& message) {
  ServerLock lock(m_Server);
  ClientPlace invoker;
  if (invokerId != 0) {
    if (!m_Server.findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    m_Server.touchClient(invokerId);
  }
  ClientPlace target;
  if (!m_Server.findClientPlace(targetId, target)) return ERROR_invalid_clientid;
  if (target.isQuery) return ERROR_invalid_client_type;
  if (invokerId != 0) {
    const int32_t power = m_Server.gatePermission(invoker, target.channelId, PermissionId::i_client_poke_power);
    const int32_t needed = m_Server.gatePermission(target, target.channelId, PermissionId::i_client_needed_poke_power);
    if (power < needed) return refusal(PermissionId::i_client_needed_poke_power);
  }
  std::string text = message;
  if (checkDisplayText(text) != ERROR_ok) return ERROR_invalid_parameter;
  std::error_code ec;
  const size_t length = strings::utf8_length(text.data(), text.size(), ec);
  if (ec || length > kMaxPokeCodePoints) return ERROR_invalid_parameter_size;

  CommandBuilder poke("notifyclientpoke");
  std::string fields;
  poke.addToken(m_Server.addInvokerFields(fields, invokerId,
                                          invokerId == 0 ? std::string("Server") : m_Server.clientNickname(invokerId)));
  poke.addKeyValue("msg", text, true);
  m_Server.sendCommandLowToClient(m_Server.makeCommandLowPacket(poke, targetId));
  return ERROR_ok;
}
