#pragma once
// Identity data of connected clients and the server's user integrations of
// one virtual server: it owns the integration manager with the manager's
// view of the server, and it is the server's own UserIntegrationOperations.
//
// Owned by its VirtualServer, which outlives it. Lock: the server's
// ServerLock guards the integration manager and its host. The identity-id
// and integration commands, setClientIntegrations, updateClientIntegrations,
// dropClientIntegrations, verifyIntegrationResponse and
// newIntegrationRequestData take it themselves; getIntegrationRequestData
// and integrationManager expect the caller to hold it. The stand-in of
// setUserIntegrations is set before the server is used.
//
// Calls: the client operations (clientUpdate) and the permissions
// (resolveClientPermission, the permission manager).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/ids/result_code.h"
#include "server/virtualserver/integrations/user_integration_operations.h"
#include "server/virtualserver/virtualserver_kl3.h"

class Client;
class IntegrationManager;
class Revoke_List;
class ServerIntegrationHost;
struct MyKorvalinkIdProof;

class ServerIntegrations : public UserIntegrationOperations {
 public:
  explicit ServerIntegrations(VirtualServer& server);
  ~ServerIntegrations() override;
  ServerIntegrations(const ServerIntegrations&) = delete;
  ServerIntegrations& operator=(const ServerIntegrations&) = delete;

  // --- identity data of connected clients (identity_data.cpp) ----------
  // A new myKorvalink id from `proof` (checked against the identity list),
  // or none: the id is cleared. ERROR_connection_lost without the client's connection, ERROR_mykorvalink_id_is_invalid
  // for a proof that does not hold (the old id stays).
  ResultCode updateMyKorvalinkId(const std::shared_ptr<const MyKorvalinkIdProof>& proof, uint16_t clientId);
  // The property (client_signed_badges or client_mykorvalink_avatar) takes
  // what `producer` makes of the client, under the lock, and is announced;
  // ERROR_invalid_clientid for an unknown client, ERROR_invalid_parameter (nothing changed) when the producer
  // gives no value.
  ResultCode updateMyKorvalinkData(uint16_t clientId, uint64_t propertyIndex,
                                   const std::function<std::optional<std::string>(const Client&)>& producer);
  ResultCode clearMyKorvalinkData(uint16_t clientId, uint64_t propertyIndex);
  // Stores the client's integrations text and sends it (the invoker only)
  // notifynewintegrationrequestdata.
  ResultCode newIntegrationRequestData(uint16_t clientId, const std::string& integrations);
  // The client's identity id is cleared: what its connection earned
  // through integrations is given up.
  void updateClientIntegrations(uint16_t clientId);
  // A voice client's verified client_active_integrations_info reaches the
  // integration manager (an empty one is skipped); takes the lock.
  void setClientIntegrations(uint16_t clientId);
  // The request data for the server's integrations whose types the
  // client's client_integrations text names, for its identity id, signed
  // with the server's key; empty when none matches. The caller holds the
  // lock.
  std::string getIntegrationRequestData(const Client& client);
  // The raw bytes of the client's stored identity id; empty without one.
  // Stored ids passed the identity check, so they are base64; anything else
  // counts as no id.
  static std::string myKorvalinkIdBytes(const Client& client);
  // Whether a presented integration response list (the bytes of
  // client_active_integrations_info) holds for the identity id text: signed
  // lately under the trust root by a key the identity list doesn't name. An
  // empty list always holds. Takes the lock.
  bool verifyIntegrationResponse(const std::string& responseList, const std::string& identityId);
  // The server's certificate revocation list; null while none is attached.
  const Revoke_List* certificateRevocationList() const;
  // Unix seconds that certificate times are compared with.
  int64_t identityWallSeconds() const;
  // The server's user integrations as the integration commands reach them:
  // this server's own operations unless a stand-in is set; with null the
  // commands answer 2.
  void setUserIntegrations(UserIntegrationOperations* operations) { m_UserIntegrations = operations; }
  UserIntegrationOperations* userIntegrations() const { return m_UserIntegrations; }

  // --- user integrations (integration_operations.cpp) ------------------
  // The server's integration manager; null before checkDefaultGroups.
  // Callers hold the lock.
  IntegrationManager* integrationManager() { return m_Integrations.get(); }
  // A manager for this server, loaded from the database, whose request
  // signer signs with the server's protocol key.
  std::unique_ptr<IntegrationManager> createIntegrationManager();
  // Makes the server's own manager (at set-up).
  void loadIntegrationManager();
  // The six integration commands of a voice client. Each takes the lock;
  // changes need b_virtualserver_modify_integrations (ERROR_insufficient_client_permissions), add and delete
  // a myKorvalink id (ERROR_mykorvalink_id_is_invalid). The add and delete notifications are signed
  // with the protocol key over the id, type, public key, invoker's id bytes,
  // time and unique identifier, and go to the invoker alone.
  ResultCode integrationAdd(uint16_t invokerId, const std::string& integrationId, uint32_t type,
                            const std::string& userInfo, const std::string& returnCode) override;
  ResultCode integrationDelete(uint16_t invokerId, const std::string& integrationId,
                               const std::string& returnCode) override;
  ResultCode integrationList(uint16_t invokerId, const std::string& returnCode) override;
  // With action 1 the invoker's i_group_member_add_power must reach the
  // group's i_group_needed_member_add_power, the group read as the grant
  // reads it (ERROR_insufficient_client_permissions).
  ResultCode integrationActionAdd(uint16_t invokerId, const std::string& integrationId, uint32_t responseType,
                                  const std::string& responseValue, uint32_t action, const std::string& actionParameter,
                                  const std::string& returnCode) override;
  ResultCode integrationActionDelete(uint16_t invokerId, uint64_t actionId) override;
  ResultCode integrationActionList(uint16_t invokerId, const std::string& returnCode) override;
  // A connection of the database id ended (a voice client left, a
  // ServerQuery client was unregistered): what only it earned is withdrawn.
  void dropClientIntegrations(uint64_t databaseId, uint16_t clientId);

 private:
  // ERROR_insufficient_client_permissions naming b_virtualserver_modify_integrations unless the client has it.
  ResultCode checkIntegrationRight(const Client& client, uint64_t channelId);
  // notifyintegrationadd (with type and public key) or notifyintegrationdel
  // to the invoker, signed over the integration and the invoker's id bytes.
  void sendSignedIntegrationNotify(const char* name, uint16_t invokerId, uint64_t channelId,
                                   const std::string& integrationId, int32_t type, const std::string& identityId,
                                   bool withTypeAndKey, const std::string& returnCode) REQUIRES(m_Server.serverMutex());

  VirtualServer& m_Server;
  UserIntegrationOperations* m_UserIntegrations = this;  // not owned
  // The manager's view of this server, then the manager (it goes first);
  // under the lock.
  std::unique_ptr<ServerIntegrationHost> m_IntegrationHost;
  std::unique_ptr<IntegrationManager> m_Integrations;
};
