#pragma once
// The bans of one virtual server. A ban refuses clients by an address rule
// and a nickname rule (regular expressions that must match the whole text),
// a unique identifier, a myKorvalink id ("empty" for clients without one)
// and a hardware hash; it lasts `duration` seconds from `created` (0: for
// ever). The manager holds them by the ban id the database gave.
//
// Threads: no lock of its own; used under the virtual server's ServerLock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/regex.hpp>

#include "common/ids/result_code.h"

struct BanFields {
  std::string address;   // address rule, at most 255 bytes
  std::string name;      // nickname rule, at most 255 bytes
  std::string uniqueId;  // at most 46 bytes
  std::string hardwareHash;
  std::string myKorvalinkId;  // at most 44 bytes
  uint64_t created = 0;       // seconds since 1970-01-01 UTC
  uint64_t duration = 0;      // seconds; 0 = permanent
  std::string invokerName;
  uint64_t invokerDatabaseId = 0;
  std::string invokerUniqueId;
  std::string reason;
  std::string lastNickname;
};

class BanItem {
 public:
  // Checks and compiles the rules: ERROR_missing_required_parameter when the ban names no address,
  // name, unique id or myKorvalink id; ERROR_invalid_parameter_size for a text over its limit; ERROR_convert_error
  // for a rule that is not UTF-8 or no valid expression. A ban with an error
  // is not used.
  BanItem(BanFields fields, uint32_t enforcements, uint64_t serverId, uint32_t& error);

  const BanFields& fields() const { return m_Fields; }
  uint32_t enforcements() const { return m_Enforcements; }
  bool hasAddressRule() const { return !m_Fields.address.empty(); }
  bool hasNameRule() const { return !m_Fields.name.empty(); }

  // True when the hardware hash is equal, or when every criterion the ban
  // carries holds at once (unique id, myKorvalink id with "empty" for none,
  // whole-text address and name rules). A match counts one enforcement; a
  // rule that fails to run is logged and counts as no match.
  bool matches(const std::string& address, const std::string& nickname, const std::string& uniqueId,
               const std::string& hardwareHash, const std::string& myKorvalinkId);
  // The name rule alone against a nickname (the rename check); false
  // without a name rule. A match counts one enforcement.
  bool matchesName(const std::string& nickname);
  // The refusal text: "This name is " (name ban) or "You are ", the kind of
  // ban, the reason and, for a temporary ban, the time left from `now`
  // (seconds since 1970) on a second line.
  std::string banMessage(bool nameBan, uint64_t now) const;
  // Seconds from `now` until a temporary ban ends (created + duration), 0
  // once it ended; counted so that a huge duration can't wrap around and
  // end the ban at once. Meaningless for a permanent ban.
  uint64_t secondsLeft(uint64_t now) const;

 private:
  // Whole-text match of one rule; `kind` names the rule in the error line.
  bool ruleMatches(const boost::wregex& rule, const std::string& ruleText, const std::string& text,
                   const char* kind) const;

  BanFields m_Fields;
  // The rules work on UTF-16 code units, one per wide character.
  boost::wregex m_AddressRule;
  boost::wregex m_NameRule;
  uint32_t m_Enforcements = 0;
  uint64_t m_ServerId = 0;
};

class BanManager {
 public:
  explicit BanManager(uint64_t serverId) : m_ServerId(serverId) {}
  BanManager(const BanManager&) = delete;
  BanManager& operator=(const BanManager&) = delete;

  // Reads the server's stored bans; a row that makes no valid ban is logged
  // ("invalid ban item with id: ") and left out. A database error is
  // returned at once, keeping the bans read so far.
  ResultCode loadFromDatabase();
  const BanItem* findById(uint64_t banId) const;
  // The id of the first ban in ascending id order that matches the client
  // (only its enforcements grow); 0 when none does.
  uint64_t findMatchingBan(const std::string& address, const std::string& nickname, const std::string& uniqueId,
                           const std::string& hardwareHash, const std::string& myKorvalinkId);
  size_t size() const { return m_Bans.size(); }
  // Stores a new ban and takes it over under the id the database gave; a
  // database error is returned and the ban is dropped.
  ResultCode addBan(std::unique_ptr<BanItem> ban, uint64_t& banId);
  // ERROR_invalid_ban_id for an unknown id. The ban leaves the list first; a failed row
  // delete is returned (the ban comes back with the next load).
  ResultCode deleteBan(uint64_t banId);
  // Deletes ban after ban in id order; a database error stops it, the bans
  // not yet deleted stay.
  ResultCode deleteAllBans();
  // The records of the ban list: "notifybanlist" first when `commandName`,
  // `count` (all bans) in the first record when `withCount`, then the bans
  // from position `start`, at most `limit` of them (0: to the end). Empty
  // when there is no ban. `nicknameOf` names a ban's client by its unique
  // id when the ban holds no last nickname.
  std::string buildBanList(bool commandName, uint64_t start, uint64_t limit, bool withCount,
                           const std::function<std::string(const std::string&)>& nicknameOf) const;
  // Calls `visit` for each ban in ascending id order until it returns true.
  void forEach(const std::function<bool(uint64_t, BanItem&)>& visit);
  // Deletes the temporary bans whose end (created + duration) is at or
  // before the current second of dbwrap::unixNow(), row and item. A ban
  // whose row can't be deleted is logged and kept for the next run; with
  // `logDeletions` every deleted ban gets an INFO line.
  void removeExpiredBans(bool logDeletions);

 private:
  const uint64_t m_ServerId;
  std::map<uint64_t, std::unique_ptr<BanItem>> m_Bans;  // ascending ban id
};
