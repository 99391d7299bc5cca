#pragma once
// A virtual server's user integrations: the integrations and their actions
// (kept in memory and stored through the integration_*.sql scripts), and
// the server-group memberships that the signed integration responses of
// connected clients earn. A membership lasts while at least one connection
// of the client's database id earns it; removals always go out before
// additions.
//
// Threads: no lock of its own. Everything belongs to the owning virtual
// server and is called under its ServerLock; the group sink and the client
// lookup are called with that lock held.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ids/result_code.h"
#include "identity/integration_entry.h"

namespace com::korvalink::mykorvalink::proto::integration {
class IntegrationResponseList;
}

// Grants and withdraws server-group memberships for the manager; what the
// server answers does not change the manager's view.
class IntegrationGroupSink {
 public:
  virtual ~IntegrationGroupSink() = default;
  virtual void grantServerGroup(uint64_t groupId, uint64_t databaseId) = 0;
  virtual void withdrawServerGroup(uint64_t groupId, uint64_t databaseId) = 0;
};

// The connected clients as the manager sees them on re-evaluation.
class IntegrationClientLookup {
 public:
  virtual ~IntegrationClientLookup() = default;
  // False when no client with that id is online; else its current
  // client_active_integrations_info bytes.
  virtual bool activeIntegrationsInfo(uint16_t clientId, std::string& info) = 0;
};

using IntegrationClock = std::function<std::chrono::system_clock::time_point()>;

// (action type, action value); ordered by type, then value bytewise.
using IntegrationActionKey = std::pair<uint32_t, std::string>;
using IntegrationActionKeys = std::set<IntegrationActionKey>;

// The server group an action of type 1 names: its value read like the C
// library's decimal conversion (leading blanks, a sign, digits up to the
// first non-digit). 0 when the action is of another type, holds no digit or
// is out of range.
uint64_t integrationActionGroup(uint32_t actionType, std::string_view actionValue);

// The 16 id bytes as lower-case 8-4-4-4-12 UUID text, and back (upper-case
// digits, braces and the form without dashes are read too). False for any
// other text.
std::string integrationIdText(std::string_view id);
bool parseIntegrationIdText(std::string_view text, std::string& id);

class IntegrationManager {
 public:
  // Empty; call loadFromDatabase to fill it.
  IntegrationManager(uint64_t serverId, IntegrationGroupSink& groups, IntegrationClientLookup& clients,
                     RequestSigner signer, IntegrationClock clock = std::chrono::system_clock::now);
  IntegrationManager(const IntegrationManager&) = delete;
  IntegrationManager& operator=(const IntegrationManager&) = delete;

  // The integrations and actions of the server's rows. A failed integration
  // list keeps the map as it was; a failed action list leaves the
  // integrations without actions. Rows whose id is no UUID text or whose
  // user info is no base64 are left out, as are actions of an integration
  // that is not held.
  ResultCode loadFromDatabase();

  const IntegrationMap& integrations() const { return m_Integrations; }
  const RequestSigner& requestSigner() const { return m_Signer; }
  // The integrations in the order they are listed: by their UUID text.
  std::vector<const IntegrationEntry*> orderedIntegrations() const;
  // Whether an action of type 1 names the server group.
  bool groupUsedByAction(uint64_t groupId) const;

  // The write operations return the database error unchanged and then leave
  // memory as it was. Ids must be 16 bytes (ERROR_invalid_parameter otherwise).
  ResultCode addIntegration(const IntegrationEntry& entry);
  // ERROR_integration_is_invalid when the id is not held.
  ResultCode getIntegration(const std::string& id, IntegrationEntry& out) const;
  // The stored actions go with the integration; every tracked client is
  // evaluated again. 3 when no row was deleted (memory follows all the same).
  ResultCode deleteIntegration(const std::string& id);
  // ERROR_integration_is_invalid when the integration is not held; the database gives the id.
  ResultCode addIntegrationAction(const std::string& id, uint32_t responseType, const std::string& responseValue,
                                  uint32_t actionType, const std::string& actionValue, uint64_t& actionId);
  // 0 also when no integration holds the id.
  ResultCode deleteIntegrationAction(uint64_t actionId);

  // A connection presents its response list (already verified): ERROR_invalid_parameter when
  // the bytes don't parse (nothing changes), else the connection earns what
  // the list matches and the memberships follow.
  ResultCode setClientIntegrations(uint64_t databaseId, uint16_t clientId, const std::string& responseList);
  // Every connection of the database id again from its clients' current
  // property (an empty or unreadable one keeps the connection's set); a
  // connection whose client is gone is dropped.
  void reevaluateClient(uint64_t databaseId);
  void reevaluateAll();
  // The connection ended or no longer counts.
  void updateClient(uint64_t databaseId, uint16_t clientId);

  // What a parsed response list earns now.
  IntegrationActionKeys matchActions(
      const com::korvalink::mykorvalink::proto::integration::IntegrationResponseList& list) const;
  // The union over the connections of a database id.
  IntegrationActionKeys collectClientActions(uint64_t databaseId) const;
  // Database ids with at least one tracked connection.
  std::vector<uint64_t> trackedClients() const;

 private:
  void applyActionChanges(uint64_t databaseId, const IntegrationActionKeys& before, const IntegrationActionKeys& after);

  const uint64_t m_ServerId;
  IntegrationGroupSink& m_Groups;
  IntegrationClientLookup& m_Clients;
  RequestSigner m_Signer;
  IntegrationClock m_Clock;
  IntegrationMap m_Integrations;
  // database id -> client id -> what that connection earns.
  std::unordered_map<uint64_t, std::unordered_map<uint16_t, IntegrationActionKeys>> m_ClientActions;
};
