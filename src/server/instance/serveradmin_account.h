#pragma once
// The ServerQuery administrator "serveradmin", settled as the last step of a
// start: an account without a password (a fresh database, or one whose first
// start failed or was stopped before this step) gets its login and a manage
// API key, shown once on standard error; otherwise a missing manage key is
// made again and a given serveradmin_password is stored. Coming last, a start
// that fails never uses up credentials nobody saw.
//
// The statements that touch the client table come in through
// AdminAccountDatabase, so these steps do not depend on how the schema layer
// names them. Runs on the main thread during the start.

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/ids/result_code.h"
#include "server/apikeys/api_key_generator.h"

// A new password of 8 characters (letters, digits, "+") from a freshly seeded
// generator. Needs the "yarrow" generator registered (the start does it).
std::string makeServerAdminPassword();

struct AdminAccountDatabase {
  // Sets the ServerQuery login of the instance client (virtual server 0).
  std::function<ResultCode(uint64_t clientDbId, const std::string& loginName, const std::string& storedPassword)>
      updateClientLoginInfo;
  // Database id of the instance client with this unique id, if there is one.
  std::function<std::optional<uint64_t>(const std::string& uniqueId)> findClientByUid;
  // True when the instance client has a ServerQuery password stored.
  std::function<bool(uint64_t clientDbId)> hasLoginPassword;
  std::function<ResultCode(std::vector<Query_Api_Key>& keys)> listApiKeys;
  std::function<ResultCode(uint64_t ownerDbId, std::string& keyText)> createAdminApiKey;
};

struct AdminPasswordSetting {
  bool given = false;  // serveradmin_password was set
  std::string value;   // its value
  std::function<std::string()> makePassword = makeServerAdminPassword;
};

// What the first-start texts say in place of a password the administrator
// gave in serveradmin_password: repeating it would only put it into the
// journal of whatever keeps standard error.
inline constexpr const char* kPasswordSetBySetting = "set by the setting serveradmin_password";

// The framed blocks written to standard error; a password from the setting
// is named as such, not shown.
std::string adminAccountCreatedBlock(const std::string& password, const std::string& apiKey,
                                     bool passwordFromSetting = false);
std::string adminAccountUpdatedBlock(const std::string& apiKey);

// Fresh database: client 1 becomes serveradmin with the given or a new
// password and a new manage key; both are printed and kept in the singleton
// for the program to show (a given password only as given, not its text).
// A failure to store them is CRITICAL.
void createFirstServerAdmin(const AdminAccountDatabase& database, const AdminPasswordSetting& password,
                            std::ostream& err, uint64_t clientDbId = 1);

// Existing database: makes a manage key again when the serveradmin client has
// none (printed and kept), and stores a given password.
void checkServerAdmin(const AdminAccountDatabase& database, const AdminPasswordSetting& password, std::ostream& err);

// The step of the start: createFirstServerAdmin for the serveradmin client
// when it has no password yet, else checkServerAdmin.
void settleServerAdmin(const AdminAccountDatabase& database, const AdminPasswordSetting& password, std::ostream& err);
