/*
 * Keeps a server's bans in memory, tests clients against them and mirrors additions and removals
 * in the database. A ban joins exact ids with regular expressions that are compiled once, when the
 * ban is built, and then run for each test. Changes go to the database first and reach the map in
 * memory only once the statement succeeded, so the two stay in step. Expired bans are taken out by
 * a separate pass, not during matching. No lock is taken here, so callers have to serialize
 * access.
 */
#include "server/virtualserver/records/ban_manager.h"

#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/command_builder.h"
#include "common/text/time_text.h"
#include "common/text/utf8.h"
#include "log/log.h"
#include "server/database/database_query.h"
#include "server/database/wrapper_support.h"
#include "server/records/log_text.h"

namespace {

// The limits count bytes of UTF-8, not characters, and the limit itself is still allowed: 255
// ASCII letters fit, but of letters that take two bytes only 127 do.
constexpr size_t kMaxRuleBytes = 255;
constexpr size_t kMaxUniqueIdBytes = 46;
constexpr size_t kMaxMyKorvalinkIdBytes = 44;
constexpr const char* kLogChannel = "BanManager";
// A ban on the myKorvalink id with this value refuses clients that have none.
constexpr const char* kNoMyKorvalinkId = "empty";

// The rule text as UTF-16 code units; false when it is not UTF-8.
bool toCodeUnits(const std::string& text, std::wstring& out) {
  std::error_code ec;
  const std::u16string units = strings::utf8_to_wstring(text, ec);
  if (ec) return false;
  // Each UTF-16 unit becomes one wchar_t, so a character outside the basic plane counts as two,
  // and a rule needs two dots to match one emoji. Rule and tested text take the same path, so
  // literal characters still compare equal.
  out.assign(units.begin(), units.end());
  return true;
}

// ECMAScript grammar, no options; an empty text leaves the rule unused.
bool compileRule(const std::string& text, boost::wregex& rule) {
  if (text.empty()) return true;
  std::wstring units;
  if (!toCodeUnits(text, units)) return false;
  // Boost throws on a malformed expression. Caught here, it becomes an error code of the ban
  // instead of an exception that leaves its constructor.
  try {
    rule.assign(units, boost::regex_constants::ECMAScript);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

// Texts that clients chose, escaped for a log line, so a line break in them
// can't start a forged line.
std::string logQuoted(const std::string& text) { return "'" + logSafeText(text) + "'"; }

}  // namespace

// Reports a bad ban through error and doesn't throw, so the object exists either way and the
// caller has to drop it on an error. A hardware hash alone is not enough: with the other four
// fields empty, matches() would find every condition met and hit every client. Sizes are checked
// before compiling, so an oversized expression is never compiled.
BanItem::BanItem(BanFields fields, uint32_t enforcements, uint64_t serverId, uint32_t& error)
    : m_Fields(std::move(fields)), m_Enforcements(enforcements), m_ServerId(serverId) {
  if (m_Fields.address.empty() && m_Fields.name.empty() && m_Fields.uniqueId.empty() &&
      m_Fields.myKorvalinkId.empty()) {
    error = ERROR_missing_required_parameter;
  } else if (m_Fields.address.size() > kMaxRuleBytes || m_Fields.name.size() > kMaxRuleBytes ||
             m_Fields.uniqueId.size() > kMaxUniqueIdBytes || m_Fields.myKorvalinkId.size() > kMaxMyKorvalinkIdBytes) {
    error = ERROR_invalid_parameter_size;
  } else if (!compileRule(m_Fields.address, m_AddressRule) || !compileRule(m_Fields.name, m_NameRule)) {
    error = ERROR_convert_error;
  } else {
    error = ERROR_ok;
  }
}

// The expression has to cover the whole text: "bob" matches "bob" but not "bob2", which needs
// "bob.*". A test that can't be completed is logged and counts as no match.
bool BanItem::ruleMatches(const boost::wregex& rule, const std::string& ruleText, const std::string& text,
                          const char* kind) const {
  std::string failure;
  std::wstring units;
  if (!toCodeUnits(text, units)) {
    failure = "invalid UTF-8";
  } else {
    // The matcher throws once a test exceeds its complexity or stack bound,
    // so a rule like (a|aa)*b can't hold the server lock for long.
    try {
      return boost::regex_match(units, rule);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  logMessage(
      std::string("Regexp error for ") + kind + " expression \"" + logSafeText(ruleText) + "\", error: " + failure,
      LOG_ERROR, kLogChannel, m_ServerId);
  return false;
}

// Looks at the name rule alone, whatever other criteria the ban has, and counts a hit as an
// enforcement.
bool BanItem::matchesName(const std::string& nickname) {
  if (!hasNameRule() || !ruleMatches(m_NameRule, m_Fields.name, nickname, "Name")) return false;
  ++m_Enforcements;
  return true;
}

// An equal hardware hash is enough by itself. Otherwise every criterion that is set has to hold: a
// ban on one unique id and the name "bob.*" lets that id in as "alice". The exact ids are compared
// first, so the costlier expressions run only when those agree.
bool BanItem::matches(const std::string& address, const std::string& nickname, const std::string& uniqueId,
                      const std::string& hardwareHash, const std::string& myKorvalinkId) {
  // Without the check for an empty field, a ban with no hash would match each client that reports
  // none.
  bool matched = !m_Fields.hardwareHash.empty() && m_Fields.hardwareHash == hardwareHash;
  if (!matched) {
    matched = (m_Fields.uniqueId.empty() || m_Fields.uniqueId == uniqueId) &&
              (m_Fields.myKorvalinkId.empty() ||
               m_Fields.myKorvalinkId == (myKorvalinkId.empty() ? std::string(kNoMyKorvalinkId) : myKorvalinkId)) &&
              (!hasAddressRule() || ruleMatches(m_AddressRule, m_Fields.address, address, "IP")) &&
              (!hasNameRule() || ruleMatches(m_NameRule, m_Fields.name, nickname, "Name"));
  }
  if (matched) ++m_Enforcements;
  return matched;
}

std::string BanItem::banMessage(bool nameBan, uint64_t now) const {
  std::string text = nameBan ? "This name is " : "You are ";
  text += m_Fields.duration != 0 ? "banned temporarily." : "banned permanently.";
  if (!m_Fields.reason.empty()) text += " Reason: \"" + m_Fields.reason + "\"";
  if (m_Fields.duration != 0) {
    const uint64_t left = secondsLeft(now);
    // The remaining time is multiplied by 1000 for formatDuration. Above this bound the product
    // would wrap around to a small number, so the largest value is used instead.
    constexpr uint64_t kMaxSeconds = UINT64_MAX / 1000;
    text += "\nTry again in " + formatDuration(left > kMaxSeconds ? UINT64_MAX : left * 1000);
  }
  return text;
}

// Made for bans with a duration. A permanent one has duration 0 and gives 0 once its creation time
// is reached, just like an expired one, so callers test the duration first. Created at 1000 for
// 600 seconds, a ban has 400 left at 1200 and 0 from 1600 on.
uint64_t BanItem::secondsLeft(uint64_t now) const {
  const uint64_t created = m_Fields.created;
  const uint64_t duration = m_Fields.duration;
  // With the clock behind the creation time, the gap is added: the same ban has 700 seconds left
  // at 900. The sum is capped, because a wrapped one could make the ban look nearly over.
  if (now < created) return created - now > UINT64_MAX - duration ? UINT64_MAX : duration + (created - now);
  const uint64_t elapsed = now - created;
  return elapsed >= duration ? 0 : duration - elapsed;
}

// Adds to m_Bans without clearing it: a ban with the same id is replaced, others stay. If the
// query fails, the map is unchanged.
ResultCode BanManager::loadFromDatabase() {
  DatabaseQuery query;
  query.setSQL("ban_list.sql");
  query.setUInt64("server_id", m_ServerId);
  const uint32_t error = query.executeQuery();
  if (error != ERROR_ok) return error;
  for (DatabaseQueryResult& row = query.result(); !row.eof(); row.next()) {
    auto text = [&row](const char* column) { return std::string(row.getString(row.columnIndex(column))); };
    BanFields fields;
    fields.address = text("ban_ip");
    fields.name = text("ban_name");
    fields.uniqueId = text("ban_uid");
    fields.hardwareHash = text("ban_hash");
    fields.myKorvalinkId = text("ban_myklid");
    fields.created = row.getUInt64("ban_timestamp");
    fields.duration = row.getUInt64("ban_length");
    fields.invokerDatabaseId = row.getUInt64("ban_invoker_client_id");
    fields.invokerUniqueId = text("ban_invoker_uid");
    fields.invokerName = text("ban_invoker_name");
    fields.reason = text("ban_reason");
    fields.lastNickname = text("ban_lastnickname");
    const uint64_t banId = row.getUInt64("ban_id");
    uint32_t itemError = ERROR_ok;
    // The enforcement count starts at 0, as it is not among the values that addBan stores.
    auto ban = std::make_unique<BanItem>(std::move(fields), 0, m_ServerId, itemError);
    if (itemError != ERROR_ok) {
      logMessage("invalid ban item with id: " + std::to_string(banId), LOG_ERROR, "BanManager", m_ServerId);
      // One unusable row doesn't stop the rest from loading. It stays in the database but is not
      // enforced.
      continue;
    }
    m_Bans[banId] = std::move(ban);
  }
  return ERROR_ok;
}

// Returns the id of the first match, or 0 for none, and only that ban's enforcement count goes up.
// Time is not looked at, so a ban past its end still matches until removeExpiredBans has taken it
// out.
uint64_t BanManager::findMatchingBan(const std::string& address, const std::string& nickname,
                                     const std::string& uniqueId, const std::string& hardwareHash,
                                     const std::string& myKorvalinkId) {
  for (auto& [banId, ban] : m_Bans) {
    if (ban->matches(address, nickname, uniqueId, hardwareHash, myKorvalinkId)) return banId;
  }
  return 0;
}

void BanManager::removeExpiredBans(bool logDeletions) {
  const uint64_t now = dbwrap::unixNow();
  for (auto it = m_Bans.begin(); it != m_Bans.end();) {
    const BanFields& ban = it->second->fields();
    // The duration is tested first because secondsLeft also gives 0 for a permanent ban, which
    // would then be deleted.
    if (ban.duration == 0 || it->second->secondsLeft(now) != 0) {
      ++it;
      continue;
    }
    DatabaseQuery query;
    query.setSQL("ban_delete.sql");
    query.setUInt64("server_id", m_ServerId);
    query.setUInt64("ban_id", it->first);
    const uint32_t error = query.execute();
    if (error != ERROR_ok) {
      logMessage(
          "failed to remove expired ban, ban_id: " + std::to_string(it->first) + ", reason: " + getErrorMessage(error),
          LOG_ERROR, kLogChannel, m_ServerId);
      // The ban stays in the map while its row exists, so the next pass tries again.
      ++it;
      continue;
    }
    // The log line reads the fields through a reference into the map entry, so it has to be
    // written before the entry is erased.
    if (logDeletions) {
      std::string line = "ban deleted (expired) reason=" + logQuoted(ban.reason) + " ";
      if (!ban.address.empty()) line += "ip=" + logQuoted(ban.address) + " ";
      if (!ban.name.empty()) line += "name=" + logQuoted(ban.name) + " ";
      if (!ban.uniqueId.empty()) line += "cluid=" + logQuoted(ban.uniqueId) + " ";
      line += "bantime=" + std::to_string(ban.duration) + " by client 'server'(id:0)";
      logMessage(line, LOG_INFO, kLogChannel, m_ServerId);
    }
    it = m_Bans.erase(it);
  }
}

// The ban still belongs to the map, so the pointer is valid only until that ban is removed or
// replaced.
const BanItem* BanManager::findById(uint64_t banId) const {
  auto it = m_Bans.find(banId);
  return it == m_Bans.end() ? nullptr : it->second.get();
}

// Takes ownership of the ban. If the insert fails, the ban is discarded and banId keeps its old
// value.
ResultCode BanManager::addBan(std::unique_ptr<BanItem> ban, uint64_t& banId) {
  const BanFields& fields = ban->fields();
  DatabaseQuery query;
  query.setSQL("ban_insert.sql");
  query.setUInt64("server_id", m_ServerId);
  query.setString("ban_ip", fields.address);
  query.setString("ban_name", fields.name);
  query.setString("ban_uid", fields.uniqueId);
  query.setUInt64("ban_timestamp", fields.created);
  query.setUInt64("ban_length", fields.duration);
  query.setUInt64("ban_invoker_client_id", fields.invokerDatabaseId);
  query.setString("ban_invoker_uid", fields.invokerUniqueId);
  query.setString("ban_invoker_name", fields.invokerName);
  query.setString("ban_reason", fields.reason);
  query.setString("ban_hash", fields.hardwareHash);
  query.setString("ban_myklid", fields.myKorvalinkId);
  query.setString("ban_lastnickname", fields.lastNickname);
  const uint32_t error = query.execute();
  if (error != ERROR_ok) return error;
  // The database assigns the id, so the ban can't be filed in the map before the insert has
  // succeeded.
  banId = query.insertId();
  m_Bans[banId] = std::move(ban);
  return ERROR_ok;
}

namespace {

ResultCode deleteBanRow(uint64_t serverId, uint64_t banId) {
  DatabaseQuery query;
  query.setSQL("ban_delete.sql");
  query.setUInt64("server_id", serverId);
  query.setUInt64("ban_id", banId);
  return query.execute();
}

}  // namespace

// Only bans in the map can be deleted: a row that loadFromDatabase skipped gives an invalid id
// here.
ResultCode BanManager::deleteBan(uint64_t banId) {
  auto it = m_Bans.find(banId);
  if (it == m_Bans.end()) return ERROR_invalid_ban_id;
  // A ban whose row stays must stay enforced, or it would come back unseen
  // at the next start.
  if (const uint32_t error = deleteBanRow(m_ServerId, banId); error != ERROR_ok) return error;
  m_Bans.erase(it);
  return ERROR_ok;
}

// Goes ban by ban and stops at the first failure. Those before it are gone from both database and
// map, the rest stay in force, and a repeated call carries on with them.
ResultCode BanManager::deleteAllBans() {
  for (auto it = m_Bans.begin(); it != m_Bans.end();) {
    if (const uint32_t error = deleteBanRow(m_ServerId, it->first); error != ERROR_ok) return error;
    it = m_Bans.erase(it);
  }
  return ERROR_ok;
}

// Gives an empty text when there are no bans, even if a command name was asked for. The count is
// the total number of bans, not the number on this page.
std::string BanManager::buildBanList(bool commandName, uint64_t start, uint64_t limit, bool withCount,
                                     const std::function<std::string(const std::string&)>& nicknameOf) const {
  if (m_Bans.empty()) return {};
  CommandBuilder list;
  if (commandName) list.addToken("notifybanlist");
  if (withCount) list.addUInt64("count", m_Bans.size());
  uint64_t position = 0;
  for (const auto& [banId, ban] : m_Bans) {
    if (position++ < start) continue;
    // The position was already raised by the line above, so it is the ban's place counted from 1.
    // With start 2 and limit 3, places 3 to 5 are listed and place 6 ends the loop. A limit of 0
    // lists everything from start on.
    if (limit != 0 && position > start + limit) break;
    const BanFields& fields = ban->fields();
    list.addUInt64("banid", banId);
    list.addKeyValue("ip", fields.address, true);
    list.addKeyValue("name", fields.name, true);
    list.addKeyValue("uid", fields.uniqueId, true);
    list.addKeyValue("myklid", fields.myKorvalinkId, true);
    std::string lastNickname = fields.lastNickname;
    // The lookup is a fallback for bans stored without a nickname. It needs a unique id to search
    // by, and the caller may pass an empty function to do without it.
    if (lastNickname.empty() && !fields.uniqueId.empty() && nicknameOf) lastNickname = nicknameOf(fields.uniqueId);
    list.addKeyValue("lastnickname", lastNickname, true);
    list.addUInt64("created", fields.created);
    list.addUInt64("duration", fields.duration);
    list.addKeyValue("invokername", fields.invokerName, true);
    list.addUInt64("invokercldbid", fields.invokerDatabaseId);
    list.addKeyValue("invokeruid", fields.invokerUniqueId, true);
    list.addKeyValue("reason", fields.reason, true);
    list.addUInt("enforcements", ban->enforcements());
    list.nextRecord();
  }
  return list.str();
}

// Stops as soon as visit returns true. The visitor may change a ban but must not add or delete
// any, since that could invalidate the running loop.
void BanManager::forEach(const std::function<bool(uint64_t, BanItem&)>& visit) {
  for (auto& [banId, ban] : m_Bans)
    if (visit(banId, *ban)) return;
}
