// The integration manager: rows, matching of response lists and the
// memberships that follow.

#include "server/integrations/integration_manager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <system_error>

#include "common/ids/error_codes.h"
#include "common/text/number_conversions.h"
#include "crypto/native_base64.h"
#include "identity/mykorvalink_integration_common.pb.h"
#include "server/database/database_query.h"

namespace proto = com::korvalink::mykorvalink::proto::integration;

namespace {

constexpr size_t kIdBytes = 16;
constexpr uint32_t kGroupAction = 1;
// A response counts while its cache time lies at most one day in the past,
// measured in 100-nanosecond units.
constexpr __int128 kUnitsPerSecond = 10'000'000;
// 864,000,000,000 units. The 128-bit type keeps a 64-bit timestamp in seconds from overflowing
// when it is multiplied by 10,000,000.
constexpr __int128 kCacheValidUnits = 86'400 * kUnitsPerSecond;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The flag, not the returned string, tells whether the text could be decoded.
std::string decodeUserInfo(std::string_view text, bool& ok) {
  ok = isNativeBase64Text(text.data(), text.size());
  if (!ok) return {};
  const std::vector<uint8_t> bytes = nativeBase64DecodeBytes(text.data(), text.size());
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// 0 stands for "no group", and applyActionChanges skips such actions. With type 1, "12abc" gives
// 12, while "abc" gives 0 because the conversion stops where it began.
uint64_t integrationActionGroup(uint32_t actionType, std::string_view actionValue) {
  if (actionType != kGroupAction) return 0;
  const std::string text(actionValue);  // strtoll needs the terminating NUL
  char* end = nullptr;
  // strtoll sets errno only on failure, so an ERANGE left by an earlier call would otherwise be
  // taken for this one's.
  errno = 0;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE) return 0;
  return static_cast<uint64_t>(value);
}

std::string integrationIdText(std::string_view id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < id.size(); ++i) {
    // Counted in bytes, not characters: dashes before bytes 4, 6, 8 and 10 land at text positions
    // 8, 13, 18 and 23, the ones parseIntegrationIdText expects.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    // Unsigned, because a byte above 0x7F in a signed char would shift to a negative index into
    // kDigits.
    const auto byte = static_cast<uint8_t>(id[i]);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

// Braces come off first, so a 38-character braced id is read as the 36-character dashed form. The
// output id is assigned only after the whole text was accepted; on false it keeps its old value.
bool parseIntegrationIdText(std::string_view text, std::string& id) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return false;
  std::string bytes;
  // Holds the first digit of a pair, or -1 between pairs. For "a7", high becomes 10, then (10 <<
  // 4) | 7 gives the byte 0xA7. Both accepted lengths hold 32 digits, so the result is 16 bytes.
  int high = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return false;
      continue;
    }
    const int value = hexValue(text[i]);
    if (value < 0) return false;
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>((high << 4) | value));
      high = -1;
    }
  }
  id = std::move(bytes);
  return true;
}

IntegrationManager::IntegrationManager(uint64_t serverId, IntegrationGroupSink& groups,
                                       IntegrationClientLookup& clients, RequestSigner signer, IntegrationClock clock)
    : m_ServerId(serverId),
      m_Groups(groups),
      m_Clients(clients),
      m_Signer(std::move(signer)),
      m_Clock(std::move(clock)) {
  m_Integrations.reserve(8);
}

ResultCode IntegrationManager::loadFromDatabase() {
  DatabaseQuery integrations;
  integrations.setSQL("integration_list.sql");
  integrations.setUInt64("server_id", m_ServerId);
  if (const ResultCode error = integrations.executeQuery(); error != ERROR_ok) return error;
  // Cleared only once the first query has succeeded, which is what keeps the old map on failure.
  // The actions are read second because each one is attached to an integration already held.
  m_Integrations.clear();
  for (DatabaseQueryResult& row = integrations.result(); !row.eof(); row.next()) {
    IntegrationEntry entry;
    bool userInfoOk = false;
    if (!parseIntegrationIdText(row.getString(row.columnIndex("integration_id")), entry.id)) continue;
    entry.userInfo = decodeUserInfo(row.getString(row.columnIndex("integration_user_info")), userInfoOk);
    if (!userInfoOk) continue;
    std::error_code ec;
    entry.type = static_cast<int32_t>(strings::to_uint32(row.getString(row.columnIndex("integration_type")), ec));
    // An unreadable type does not cost the row: the integration is kept with type 0.
    if (ec) entry.type = 0;
    // The subscript copies the id as the key before the assignment moves the entry. If two rows
    // give the same id, the later one replaces the earlier.
    m_Integrations[entry.id] = std::move(entry);
  }

  DatabaseQuery actions;
  actions.setSQL("integration_action_list.sql");
  actions.setUInt64("server_id", m_ServerId);
  if (const ResultCode error = actions.executeQuery(); error != ERROR_ok) return error;
  for (DatabaseQueryResult& row = actions.result(); !row.eof(); row.next()) {
    std::string id;
    if (!parseIntegrationIdText(row.getString(row.columnIndex("integration_id")), id)) continue;
    auto held = m_Integrations.find(id);
    if (held == m_Integrations.end()) continue;
    IntegrationAction action;
    action.actionId = row.getUInt64("integration_action_id");
    action.responseType = row.getUInt("integration_response_type");
    action.responseValue = std::string(row.getString(row.columnIndex("integration_response_value")));
    action.actionType = row.getUInt("integration_action_type");
    action.actionValue = std::string(row.getString(row.columnIndex("integration_action_value")));
    held->second.actions.push_back(std::move(action));
  }
  return ERROR_ok;
}

// The pointers lead to the map's own entries, so use them before the map changes.
std::vector<const IntegrationEntry*> IntegrationManager::orderedIntegrations() const {
  std::vector<const IntegrationEntry*> entries;
  entries.reserve(m_Integrations.size());
  for (const auto& [id, entry] : m_Integrations) entries.push_back(&entry);
  // Byte order of the ids is the order of their UUID text, as the rows are read.
  std::sort(entries.begin(), entries.end(), [](const IntegrationEntry* a, const IntegrationEntry* b) {
    // Compared as unsigned bytes: in a signed char 0xA0 is -96 and would sort before 0x10, unlike
    // its text.
    return std::lexicographical_compare(a->id.begin(), a->id.end(), b->id.begin(), b->id.end(), [](char x, char y) {
      return static_cast<uint8_t>(x) < static_cast<uint8_t>(y);
    });
  });
  return entries;
}

// groupId must not be 0, since actions that name no group also read as 0 and would match.
bool IntegrationManager::groupUsedByAction(uint64_t groupId) const {
  for (const auto& [id, entry] : m_Integrations) {
    for (const IntegrationAction& action : entry.actions) {
      if (integrationActionGroup(action.actionType, action.actionValue) == groupId) return true;
    }
  }
  return false;
}

ResultCode IntegrationManager::addIntegration(const IntegrationEntry& entry) {
  if (entry.id.size() != kIdBytes) return ERROR_invalid_parameter;
  DatabaseQuery query;
  query.setSQL("integration_insert.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setString("integration_id", integrationIdText(entry.id));
  // A negative type survives storage: -1 is written as 4294967295, and loadFromDatabase casts it
  // back to -1.
  query.setUInt("integration_type", static_cast<uint32_t>(entry.type));
  query.setString("integration_user_info", nativeBase64Encode(entry.userInfo.data(), entry.userInfo.size()));
  if (const ResultCode error = query.execute(); error != ERROR_ok) return error;
  IntegrationEntry stored = entry;
  // Actions carried by the argument are not written to the database, so memory must not hold them
  // either.
  stored.actions.clear();
  m_Integrations[stored.id] = std::move(stored);
  return ERROR_ok;
}

ResultCode IntegrationManager::getIntegration(const std::string& id, IntegrationEntry& out) const {
  auto held = m_Integrations.find(id);
  if (held == m_Integrations.end()) return ERROR_integration_is_invalid;
  out = held->second;
  return ERROR_ok;
}

ResultCode IntegrationManager::deleteIntegration(const std::string& id) {
  if (id.size() != kIdBytes) return ERROR_invalid_parameter;
  DatabaseQuery query;
  query.setSQL("integration_delete.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setString("integration_id", integrationIdText(id));
  if (const ResultCode error = query.execute(); error != ERROR_ok) return error;
  const bool deleted = query.affectedRows() > 0;
  // Erased before the re-evaluation, so that matchActions no longer finds the integration and the
  // groups that only it earned are withdrawn. This happens even if no row was deleted; the row
  // count affects just the return value.
  m_Integrations.erase(id);
  reevaluateAll();
  return deleted ? ERROR_ok : ERROR_ok_3;
}

ResultCode IntegrationManager::addIntegrationAction(const std::string& id, uint32_t responseType,
                                                    const std::string& responseValue, uint32_t actionType,
                                                    const std::string& actionValue, uint64_t& actionId) {
  auto held = m_Integrations.find(id);
  if (held == m_Integrations.end()) return ERROR_integration_is_invalid;
  DatabaseQuery query;
  query.setSQL("integration_action_insert.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setString("integration_id", integrationIdText(id));
  query.setUInt("integration_response_type", responseType);
  query.setString("integration_response_value", responseValue);
  query.setUInt("integration_action_type", actionType);
  query.setString("integration_action_value", actionValue);
  if (const ResultCode error = query.execute(); error != ERROR_ok) return error;
  actionId = query.insertId();
  // Memberships do not change here. The new action first counts when a client's list is next
  // matched, by setClientIntegrations or a re-evaluation.
  held->second.actions.push_back({actionId, responseType, responseValue, actionType, actionValue});
  return ERROR_ok;
}

// The script gets the action id alone, so memory is searched through all integrations until one
// holds it. As with adding, tracked clients are not matched again here.
ResultCode IntegrationManager::deleteIntegrationAction(uint64_t actionId) {
  DatabaseQuery query;
  query.setSQL("integration_action_delete.sql");
  query.setUInt64("integration_action_id", actionId);
  if (const ResultCode error = query.execute(); error != ERROR_ok) return error;
  for (auto& [id, entry] : m_Integrations) {
    auto found = std::find_if(entry.actions.begin(), entry.actions.end(),
                              [actionId](const IntegrationAction& action) { return action.actionId == actionId; });
    if (found == entry.actions.end()) continue;
    entry.actions.erase(found);
    break;
  }
  return ERROR_ok;
}

IntegrationActionKeys IntegrationManager::matchActions(const proto::IntegrationResponseList& list) const {
  const auto sinceEpoch = m_Clock().time_since_epoch();
  // Nanoseconds divided by 100 give the 100-nanosecond units used for the cache time.
  const __int128 now = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch).count() / 100;
  IntegrationActionKeys keys;
  for (const proto::IntegrationResponse& response : list.data().list()) {
    // Example: a cache time of 1,000 s is 10,000,000,000 units. At 87,400 s the difference is
    // exactly -864,000,000,000, which still counts; one unit later the response is skipped.
    if (static_cast<__int128>(response.cache_valid_timestamp()) * kUnitsPerSecond - now < -kCacheValidUnits) continue;
    auto held = m_Integrations.find(response.integration_id());
    if (held == m_Integrations.end()) continue;
    if (static_cast<int32_t>(response.type()) != held->second.type) continue;
    const proto::ResponseSpecifier& specifier = response.response_specifier();
    for (const IntegrationAction& action : held->second.actions) {
      // Both the specifier type and the exact value must agree. Keys go into a set, so several
      // matching actions with the same type and value count once.
      if (action.responseType == static_cast<uint32_t>(specifier.specifier_type()) &&
          action.responseValue == specifier.value())
        keys.emplace(action.actionType, action.actionValue);
    }
  }
  return keys;
}

// Returns a copy, which lets callers keep a "before" set while they change m_ClientActions. An
// untracked database id gives an empty set.
IntegrationActionKeys IntegrationManager::collectClientActions(uint64_t databaseId) const {
  IntegrationActionKeys keys;
  auto tracked = m_ClientActions.find(databaseId);
  if (tracked == m_ClientActions.end()) return keys;
  for (const auto& [clientId, connectionKeys] : tracked->second)
    keys.insert(connectionKeys.begin(), connectionKeys.end());
  return keys;
}

std::vector<uint64_t> IntegrationManager::trackedClients() const {
  std::vector<uint64_t> ids;
  ids.reserve(m_ClientActions.size());
  for (const auto& [databaseId, connections] : m_ClientActions) ids.push_back(databaseId);
  return ids;
}

// Relies on both sets being sorted, as set_difference requires. Example: before holds groups 5 and
// 6, after holds 6 and 7; then 5 is withdrawn, 7 is granted and 6 is not touched.
void IntegrationManager::applyActionChanges(uint64_t databaseId, const IntegrationActionKeys& before,
                                            const IntegrationActionKeys& after) {
  IntegrationActionKeys lost;
  IntegrationActionKeys gained;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::inserter(lost, lost.end()));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::inserter(gained, gained.end()));
  // Keys are compared as text, so a change from "7" to "07" is one loss and one gain of the same
  // group. Withdrawing first leaves the client with the membership.
  for (const IntegrationActionKey& key : lost) {
    if (const uint64_t groupId = integrationActionGroup(key.first, key.second); groupId != 0)
      m_Groups.withdrawServerGroup(groupId, databaseId);
  }
  for (const IntegrationActionKey& key : gained) {
    if (const uint64_t groupId = integrationActionGroup(key.first, key.second); groupId != 0)
      m_Groups.grantServerGroup(groupId, databaseId);
  }
}

ResultCode IntegrationManager::setClientIntegrations(uint64_t databaseId, uint16_t clientId,
                                                     const std::string& responseList) {
  proto::IntegrationResponseList list;
  if (!list.ParseFromString(responseList)) return ERROR_invalid_parameter;
  // Taken over all connections of the database id, so a group that another connection also earns
  // does not show up as a change.
  const IntegrationActionKeys before = collectClientActions(databaseId);
  // Creates the entry if needed. A list that matches nothing still leaves the connection tracked,
  // with an empty set, so a later re-evaluation looks at it again.
  m_ClientActions[databaseId][clientId] = matchActions(list);
  applyActionChanges(databaseId, before, collectClientActions(databaseId));
  return ERROR_ok;
}

void IntegrationManager::reevaluateClient(uint64_t databaseId) {
  auto tracked = m_ClientActions.find(databaseId);
  if (tracked == m_ClientActions.end()) return;
  // Connections whose client is gone go first, each taking along what only
  // it earned; the rest are matched again and their change applied as one.
  std::vector<uint16_t> gone;
  // Filled in the first pass and used in the second, so each client is asked for its property
  // once.
  std::unordered_map<uint16_t, std::string> infos;
  for (const auto& [clientId, keys] : tracked->second) {
    std::string info;
    if (m_Clients.activeIntegrationsInfo(clientId, info)) {
      infos.emplace(clientId, std::move(info));
    } else {
      gone.push_back(clientId);
    }
  }
  // Done after the loop above because updateClient erases from the map that the loop walks.
  for (uint16_t clientId : gone) updateClient(databaseId, clientId);
  // updateClient erases the database id along with its last connection, which would leave the old
  // iterator dangling.
  tracked = m_ClientActions.find(databaseId);
  if (tracked == m_ClientActions.end()) return;
  // Compared once around all connections, so a group that moves from one connection to another is
  // not withdrawn and granted again in between.
  const IntegrationActionKeys before = collectClientActions(databaseId);
  for (auto& [clientId, keys] : tracked->second) {
    // Connections without an info were dropped above, so the subscript finds the entry from the
    // first pass.
    const std::string& info = infos[clientId];
    proto::IntegrationResponseList list;
    // An empty or unreadable property keeps what the connection earned.
    if (!info.empty() && list.ParseFromString(info)) keys = matchActions(list);
  }
  applyActionChanges(databaseId, before, collectClientActions(databaseId));
}

void IntegrationManager::reevaluateAll() {
  // Loops over a copy of the ids, since reevaluateClient may erase entries from m_ClientActions.
  for (uint64_t databaseId : trackedClients()) reevaluateClient(databaseId);
}

void IntegrationManager::updateClient(uint64_t databaseId, uint16_t clientId) {
  auto tracked = m_ClientActions.find(databaseId);
  if (tracked == m_ClientActions.end()) return;
  const IntegrationActionKeys before = collectClientActions(databaseId);
  tracked->second.erase(clientId);
  // Keeps the rule that a tracked database id has at least one connection. The union afterwards is
  // then empty, and all groups from the before set are withdrawn.
  if (tracked->second.empty()) m_ClientActions.erase(tracked);
  applyActionChanges(databaseId, before, collectClientActions(databaseId));
}
