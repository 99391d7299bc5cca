// A virtual server's user integrations as its voice clients manage them:
// add, delete and list integrations and their actions. Add and delete are
// told to the invoker with a signature of the server's protocol key, so the
// client can show the identity service that this server made the change.
// Also the server's integration manager and the calls that feed it client
// data.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "server/integrations/integration_manager.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/integrations/server_integration_host.h"
#include "server/virtualserver/integrations/integration_signing.h"
#include "server/virtualserver/integrations/integration_signing.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

// Each command takes the server lock, works through the integration manager and returns a result
// code. The commands that change something first resolve the invoker in the channel tree and check
// the modify right; the two list commands do neither. Notifications about a change are sent only
// after the manager has accepted it, so a refused command sends nothing from here. The manager
// pointer stays null until loadIntegrationManager has run, so the entry points that use it test it
// first. The remaining calls pass a connection's database id and client id to the manager under
// the same lock.
constexpr const char* kLogChannel = "VirtualServer";
// Counts raw bytes, not characters of a text form: an id written as 32 hex digits would be refused
// by integrationAdd.
constexpr size_t kIntegrationIdBytes = 16;

uint32_t modifyRight() {
  constexpr uint32_t id = idOf(PermissionId::b_virtualserver_modify_integrations);
  return id;
}

// With an empty code the key is left out of the command altogether, not sent with an empty value.
void addReturnCode(CommandBuilder& command, const std::string& returnCode) {
  if (!returnCode.empty()) command.addKeyValue("return_code", returnCode, true);
}

// Passes the size explicitly, so zero bytes inside a key or signature are kept; building the
// string from the pointer alone would stop at the first one. size() counts elements, so this fits
// only arrays of one-byte elements.
std::string bytesOf(const auto& array) {
  return std::string(reinterpret_cast<const char*>(array.data()), array.size());
}

// The invoker of an integration command: a voice client of the tree.
struct IntegrationInvoker {
  // Points into the channel tree and is not owned; use it only while the lock it was found under
  // is held.
  const Client* client = nullptr;
  uint64_t channelId = 0;
};

// A missing channel tree is treated like an unknown client. On false, out.client is null and
// out.channelId keeps its earlier value, so callers must return before using either.
bool findIntegrationInvoker(VirtualServer& server, uint16_t invokerId, IntegrationInvoker& out)
    REQUIRES(server.serverMutex()) {
  ChanClients* tree = server.chanClients();
  out.client = tree != nullptr ? tree->getClient(invokerId) : nullptr;
  if (out.client == nullptr) return false;
  // A client that is in no channel gets channel 0, and its permissions are then resolved with that
  // value.
  out.channelId = out.client->getChannel() != nullptr ? out.client->getChannel()->getChannelID() : 0;
  return true;
}

}  // namespace

ServerIntegrations::ServerIntegrations(VirtualServer& server) : m_Server(server) {}

// Defaulted here rather than in the header, which only forward-declares the manager and host
// classes; the unique_ptr members need the complete types to delete them.
ServerIntegrations::~ServerIntegrations() = default;

// Builds a manager and hands it to the caller without installing it. Its signer captures this
// object, so the manager must not outlive it.
std::unique_ptr<IntegrationManager> ServerIntegrations::createIntegrationManager() {
  // The host is made once and kept for later calls, because a manager made earlier was given a
  // reference to this same object.
  if (!m_IntegrationHost) m_IntegrationHost = std::make_unique<ServerIntegrationHost>(m_Server);
  // The signer takes the lock for the keys (it nests under the caller's).
  RequestSigner signer = [this](const std::string& info, const std::string& identityId,
                                const std::string& uniqueIdentifier) {
    VirtualServer::ServerLock lock(m_Server);
    // The keys are read at each signing instead of being captured, so a signature uses the pair
    // the server holds at that moment.
    const VirtualServerKeyPair keys{m_Server.protocolPublicKey(), m_Server.protocolPrivateKey()};
    // The time is part of the signed bytes, so it has to travel with the signature; a verifier
    // with another value would build a different text.
    const auto [time, text] =
        makeIntegrationResponseSignText(info, identityId, uniqueIdentifier, identityWallSeconds());
    return IntegrationRequestSignature{static_cast<uint64_t>(time), bytesOf(signWithVirtualServerKey(keys, text))};
  };
  // One host object is passed twice because it implements both interfaces, the group sink and the
  // client lookup.
  auto manager = std::make_unique<IntegrationManager>(m_Server.getServerID(), *m_IntegrationHost, *m_IntegrationHost,
                                                      std::move(signer));
  // A database error leaves the server without integrations; it still runs.
  if (const ResultCode loaded = manager->loadFromDatabase(); loaded.failed())
    logMessage(std::string("unable to load the server's integrations: ") + loaded.message(), LOG_ERROR, "VirtualServer",
               m_Server.getServerID());
  return manager;
}

// The new manager is built and loaded before the assignment destroys a previous one. The
// assignment itself takes no lock, so a call made once the server is in use would need the caller
// to hold it.
void ServerIntegrations::loadIntegrationManager() { m_Integrations = createIntegrationManager(); }

ResultCode ServerIntegrations::checkIntegrationRight(const Client& client, uint64_t channelId) {
  // Any value other than 0 counts as having the right; the size of the value doesn't matter.
  if (m_Server.permissions().resolveClientPermission(client.getDatabaseID(), channelId, modifyRight()) != 0)
    return ERROR_ok;
  return ResultCode::refusal(modifyRight());
}

// The signed text covers the type and the public key in both cases, but with withTypeAndKey false
// neither is sent. The receiver of a delete notification must therefore know them already to
// rebuild the text and check the signature.
void ServerIntegrations::sendSignedIntegrationNotify(const char* name, uint16_t invokerId, uint64_t channelId,
                                                     const std::string& integrationId, int32_t type,
                                                     const std::string& identityId, bool withTypeAndKey,
                                                     const std::string& returnCode) {
  const VirtualServerKeyPair keys{m_Server.protocolPublicKey(), m_Server.protocolPrivateKey()};
  const std::string uniqueId = m_Server.getVariableAsString(server_prop::virtualserver_unique_identifier);
  // The cast keeps the bit pattern: a type of -1 is signed as four FF bytes, while the
  // notification gets it as the signed number -1.
  const IntegrationSignText text = makeIntegrationSignText(keys, integrationId, static_cast<uint32_t>(type), identityId,
                                                           uniqueId, identityWallSeconds());
  CommandBuilder notify(name);
  notify.addKeyValue("integrationid", integrationId, true);
  if (withTypeAndKey) {
    notify.addInt("type", type);
    notify.addKeyValue("vsedpubkey", bytesOf(keys.publicKey), true);
  }
  notify.addKeyValue("signature", bytesOf(signWithVirtualServerKey(keys, text.text)), true);
  // This must be the time stored in the text, not a fresh clock reading; one second of difference
  // would make the signature fail to verify.
  notify.addUInt64("timestamp", static_cast<uint64_t>(text.time));
  notify.addKeyValue("virtualserver_id", uniqueId, true);
  addReturnCode(notify, returnCode);
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(notify, invokerId), NOTIFY_VOICE_ONLY, channelId);
}

// All checks come before the change, so a refusal leaves the stored integrations as they were. The
// right is checked before the identity id, which decides the error for an invoker that lacks both.
ResultCode ServerIntegrations::integrationAdd(uint16_t invokerId, const std::string& integrationId, uint32_t type,
                                              const std::string& userInfo, const std::string& returnCode) {
  VirtualServer::ServerLock lock(m_Server);
  IntegrationInvoker invoker;
  if (!findIntegrationInvoker(m_Server, invokerId, invoker)) return ERROR_invalid_clientid;
  if (const ResultCode error = checkIntegrationRight(*invoker.client, invoker.channelId); error != ERROR_ok)
    return error;
  // Needed only for the signature at the end, but fetched first: otherwise an integration could be
  // stored for an invoker without an id to sign over.
  const std::string identityId = myKorvalinkIdBytes(*invoker.client);
  if (identityId.empty()) return ERROR_mykorvalink_id_is_invalid;
  // A server without a manager gives the same answer as an id of the wrong length.
  if (integrationId.size() != kIntegrationIdBytes || !m_Integrations) return ERROR_invalid_parameter;
  // At most one integration per type.
  for (const auto& [id, entry] : m_Integrations->integrations()) {
    // Entries hold the type as a signed number, so the argument is converted the same way before
    // comparing: 4294967295 becomes -1 and matches a stored -1.
    if (entry.type == static_cast<int32_t>(type)) return ERROR_invalid_parameter;
  }
  if (const ResultCode error =
          m_Integrations->addIntegration({integrationId, static_cast<int32_t>(type), userInfo, {}});
      error != ERROR_ok)
    return error;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_server))
    logMessage("integration added by " + m_Server.clientLogName(invoker.client), LOG_INFO, kLogChannel,
               m_Server.getServerID());
  sendSignedIntegrationNotify("notifyintegrationadd", invokerId, invoker.channelId, integrationId,
                              static_cast<int32_t>(type), identityId, true, returnCode);
  return ERROR_ok;
}

// Here the identity id is checked before the right, so an invoker lacking both gets
// ERROR_mykorvalink_id_is_invalid, where integrationAdd would refuse for the missing permission.
ResultCode ServerIntegrations::integrationDelete(uint16_t invokerId, const std::string& integrationId,
                                                 const std::string& returnCode) {
  VirtualServer::ServerLock lock(m_Server);
  IntegrationInvoker invoker;
  if (!findIntegrationInvoker(m_Server, invokerId, invoker)) return ERROR_invalid_clientid;
  const std::string identityId = myKorvalinkIdBytes(*invoker.client);
  if (identityId.empty()) return ERROR_mykorvalink_id_is_invalid;
  if (const ResultCode error = checkIntegrationRight(*invoker.client, invoker.channelId); error != ERROR_ok)
    return error;
  // Filled before the deletion because the signature needs the type, which can't be looked up once
  // the entry is gone.
  IntegrationEntry stored;
  if (!m_Integrations || m_Integrations->getIntegration(integrationId, stored) != ERROR_ok)
    return ERROR_integration_is_invalid;
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_server))
    logMessage("integration removed by " + m_Server.clientLogName(invoker.client), LOG_INFO, kLogChannel,
               m_Server.getServerID());
  if (const ResultCode error = m_Integrations->deleteIntegration(integrationId); error != ERROR_ok) return error;
  sendSignedIntegrationNotify("notifyintegrationdel", invokerId, invoker.channelId, integrationId, stored.type,
                              identityId, false, returnCode);
  return ERROR_ok;
}

// Needs no modify right and doesn't look the invoker up. With no integrations, or no manager, the
// notification is still sent, without any entry, so the client gets an answer.
ResultCode ServerIntegrations::integrationList(uint16_t invokerId, const std::string& returnCode) {
  VirtualServer::ServerLock lock(m_Server);
  CommandBuilder list("notifyintegrationlist");
  // Added before the loop, so the return code sits in the first record only.
  addReturnCode(list, returnCode);
  bool first = true;
  if (m_Integrations) {
    for (const IntegrationEntry* entry : m_Integrations->orderedIntegrations()) {
      // The separator goes before every record but the first: three integrations give two
      // nextRecord calls and no empty record at the end.
      if (!first) list.nextRecord();
      first = false;
      list.addKeyValue("integrationid", entry->id, true);
      list.addUShort("type", static_cast<uint16_t>(entry->type));
      list.addKeyValue("userinfo", entry->userInfo, true);
    }
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(list, invokerId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

// Two permissions can apply: the modify right, and for an action that names a group also the power
// to add members to that group. Both are checked before the manager is touched.
ResultCode ServerIntegrations::integrationActionAdd(uint16_t invokerId, const std::string& integrationId,
                                                    uint32_t responseType, const std::string& responseValue,
                                                    uint32_t action, const std::string& actionParameter,
                                                    const std::string& returnCode) {
  constexpr uint32_t addPower = idOf(PermissionId::i_group_member_add_power);
  constexpr uint32_t neededAddPower = idOf(PermissionId::i_group_needed_member_add_power);
  VirtualServer::ServerLock lock(m_Server);
  IntegrationInvoker invoker;
  if (!findIntegrationInvoker(m_Server, invokerId, invoker)) return ERROR_invalid_clientid;
  if (const ResultCode error = checkIntegrationRight(*invoker.client, invoker.channelId); error != ERROR_ok)
    return error;
  // The group is read as the grant will read it, so "12abc" is checked
  // against group 12; without the check the modify right alone would put
  // anybody into any group.
  if (const uint64_t groupId = integrationActionGroup(action, actionParameter); groupId != 0) {
    // Equal power is enough: if the group needs 75, an invoker with 75 passes and one with 74 is
    // refused. A group id of 0 means there is no group to check, and this block is skipped.
    const int32_t needed = m_Server.permissionManager().getServerGroupPermission(groupId, neededAddPower);
    if (m_Server.permissions().resolveClientPermission(invoker.client->getDatabaseID(), invoker.channelId, addPower) <
        needed)
      return ResultCode::refusal(addPower);
  }
  if (!m_Integrations) return ERROR_integration_is_invalid;
  // Set by the manager and sent back below; it is the id that integrationActionDelete takes.
  uint64_t actionId = 0;
  if (const ResultCode error = m_Integrations->addIntegrationAction(integrationId, responseType, responseValue, action,
                                                                    actionParameter, actionId);
      error != ERROR_ok)
    return error;
  // Must follow the successful add, so that the evaluation runs with the new action in place.
  m_Integrations->reevaluateAll();
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_server))
    logMessage("integration modified by " + m_Server.clientLogName(invoker.client), LOG_INFO, kLogChannel,
               m_Server.getServerID());
  // Unlike the notifications for whole integrations, this one carries no signature, so no identity
  // id is asked of the invoker.
  CommandBuilder notify("notifyintegrationactionadd");
  notify.addKeyValue("integrationid", integrationId, true);
  notify.addUInt64("integrationactionid", actionId);
  notify.addUInt("responsetype", responseType);
  notify.addKeyValue("responsevalue", responseValue, true);
  notify.addUInt("action", action);
  notify.addKeyValue("actionparam", actionParameter, true);
  addReturnCode(notify, returnCode);
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(notify, invokerId), NOTIFY_VOICE_ONLY, invoker.channelId);
  return ERROR_ok;
}

// Sends no notification and takes no return code; the caller learns the outcome from the result
// alone.
ResultCode ServerIntegrations::integrationActionDelete(uint16_t invokerId, uint64_t actionId) {
  VirtualServer::ServerLock lock(m_Server);
  IntegrationInvoker invoker;
  if (!findIntegrationInvoker(m_Server, invokerId, invoker)) return ERROR_invalid_clientid;
  if (const ResultCode error = checkIntegrationRight(*invoker.client, invoker.channelId); error != ERROR_ok)
    return error;
  // Without a manager there is no action to delete, which counts as success; integrationActionAdd
  // answers with an error in that case.
  if (!m_Integrations) return ERROR_ok;
  if (const ResultCode error = m_Integrations->deleteIntegrationAction(actionId); error != ERROR_ok) return error;
  // Runs after the deletion, so the evaluation no longer sees the removed action.
  m_Integrations->reevaluateAll();
  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_server))
    logMessage("integration modified by " + m_Server.clientLogName(invoker.client), LOG_INFO, kLogChannel,
               m_Server.getServerID());
  return ERROR_ok;
}

// Flattens all integrations into one list, repeating the integration id in each action's record.
// Integrations with two, zero and one actions give three records; the one without actions doesn't
// appear.
ResultCode ServerIntegrations::integrationActionList(uint16_t invokerId, const std::string& returnCode) {
  VirtualServer::ServerLock lock(m_Server);
  CommandBuilder list("notifyintegrationactionlist");
  addReturnCode(list, returnCode);
  // Declared outside both loops, since only the first record of the whole list goes without a
  // separator, not the first of each integration.
  bool first = true;
  if (m_Integrations) {
    for (const IntegrationEntry* entry : m_Integrations->orderedIntegrations()) {
      for (const IntegrationAction& action : entry->actions) {
        if (!first) list.nextRecord();
        first = false;
        list.addKeyValue("integrationid", entry->id, true);
        list.addUInt64("integrationactionid", action.actionId);
        list.addUShort("responsetype", static_cast<uint16_t>(action.responseType));
        list.addKeyValue("responsevalue", action.responseValue, true);
        list.addUShort("action", static_cast<uint16_t>(action.actionType));
        list.addKeyValue("actionparam", action.actionValue, true);
      }
    }
  }
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(list, invokerId), NOTIFY_VOICE_ONLY, 0);
  return ERROR_ok;
}

// An unknown client or a missing manager is passed over silently.
void ServerIntegrations::setClientIntegrations(uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  const Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client == nullptr || !m_Integrations) return;
  const std::string info = client->getVariableAsString(client_prop::client_active_integrations_info);
  // Returning here means that an emptied text withdraws nothing through this call;
  // updateClientIntegrations is the way to have the client evaluated again.
  if (info.empty()) return;
  // The list was checked when it came in; one that does not parse earns nothing.
  if (const ResultCode set = m_Integrations->setClientIntegrations(client->getDatabaseID(), clientId, info);
      set.failed())
    logMessage("the integration responses of client " + std::to_string(clientId) + " earn nothing: " + set.message(),
               LOG_WARNING, "VirtualServer", m_Server.getServerID());
}

// The database id is read from the tree, so this works only while the client is still in it; for
// one that has left, use dropClientIntegrations.
void ServerIntegrations::updateClientIntegrations(uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  ChanClients* tree = m_Server.chanClients();
  const Client* client = tree != nullptr ? tree->getClient(clientId) : nullptr;
  if (client != nullptr && m_Integrations) m_Integrations->updateClient(client->getDatabaseID(), clientId);
}

// The caller supplies the database id because the connection may already be gone from the tree,
// and no lookup is made here.
void ServerIntegrations::dropClientIntegrations(uint64_t databaseId, uint16_t clientId) {
  VirtualServer::ServerLock lock(m_Server);
  if (m_Integrations) m_Integrations->updateClient(databaseId, clientId);
}
