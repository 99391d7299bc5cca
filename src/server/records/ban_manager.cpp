/*
 * Checks bans and loads a server's stored ones into memory. loadFromDatabase turns each row into
 * BanFields and hands them to the BanItem constructor, which checks them and compiles the address
 * and name rules. Rows that pass go into a map by ban id, which findById searches.
 */
#include "server/records/ban_manager.h"

#include <string>
#include <system_error>

#include "common/error_codes.h"
#include "common/utf8.h"
#include "log/log.h"
#include "server/database/database_query.h"

namespace {

constexpr size_t kMaxRuleBytes = 255;
constexpr size_t kMaxUniqueIdBytes = 46;
constexpr size_t kMaxMyKorvalinkIdBytes = 44;

// The rule text as UTF-16 code units; false when it is not UTF-8.
bool toCodeUnits(const std::string& text, std::wstring& out) {
  std::error_code ec;
  const std::u16string units = strings::utf8_to_wstring(text, ec);
  if (ec) return false;
  // Each UTF-16 unit becomes one wchar_t, even where wchar_t is wider. U+1F600 thus takes two
  // elements (D83D DE00), and a single "." in a rule matches just one of them.
  out.assign(units.begin(), units.end());
  return true;
}

// ECMAScript grammar, no options; an empty text leaves the rule unused.
bool compileRule(const std::string& text, std::wregex& rule) {
  if (text.empty()) return true;
  std::wstring units;
  if (!toCodeUnits(text, units)) return false;
  try {
    rule.assign(units, std::regex_constants::ECMAScript);
  } catch (const std::regex_error&) {
    return false;
  }
  return true;
}

}  // namespace

// The object exists even when a check fails, so the caller must look at error before using it.
// Sizes are checked before the rules are compiled, so an overlong pattern never reaches the regex
// compiler.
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

uint32_t BanManager::loadFromDatabase() {
  DatabaseQuery query;
  query.setSQL("ban_list.sql");
  query.setUInt64("server_id", m_ServerId);
  const uint32_t error = query.executeQuery();
  // A failed query returns before m_Bans is touched, so the bans already held stay.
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
    auto ban = std::make_unique<BanItem>(std::move(fields), 0, m_ServerId, itemError);
    if (itemError != ERROR_ok) {
      logMessage("invalid ban item with id: " + std::to_string(banId), LOG_ERROR, "BanManager", m_ServerId);
      // One bad row costs only itself: it is logged and the load goes on, still ending in
      // ERROR_ok.
      continue;
    }
    m_Bans[banId] = std::move(ban);
  }
  return ERROR_ok;
}

// The map keeps ownership. The pointer is good only until that ban is replaced or removed.
const BanItem* BanManager::findById(uint64_t banId) const {
  auto it = m_Bans.find(banId);
  return it == m_Bans.end() ? nullptr : it->second.get();
}
