/*
 * Makes sure the serveradmin account has a login and a manage API key, and shows newly made
 * credentials on the given stream. settleServerAdmin is the entry: it picks creation or checking
 * by whether the account already has a password. Both paths reach the database only through the
 * callbacks in AdminAccountDatabase, and leave new credentials in MultiPurposeSingleton for later
 * display. Only the SHA-1 base64 form of a password goes to the database.
 */
#include "server/instance/serveradmin_account.h"

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/multipurposesingleton.h"
#include "log/log.h"
#include "server/apikeys/api_key_command_scopes.h"

namespace {
constexpr const char* kChannel = "ServerLibPriv";
constexpr const char* kLoginName = "serveradmin";
constexpr size_t kPasswordLength = 8;

const std::string kDashes = "------------------------------------------------------------------";
const std::string kImportant = "                      I M P O R T A N T                           ";

std::string apiKeyLine(const std::string& apiKey) { return "         apikey= \"" + apiKey + "\"\n"; }

// Writing a login equal to the stored one modifies no row, and the database reports that with its
// own code. It counts as stored, because the wanted values are there.
bool loginStored(uint32_t result) { return result == ERROR_ok || result == ERROR_database_no_modifications; }
}  // namespace

std::string makeServerAdminPassword() {
  RandomNumber random;
  return randomText(&random, kPasswordLength);
}

std::string adminAccountCreatedBlock(const std::string& password, const std::string& apiKey, bool passwordFromSetting) {
  // With a password from the setting, the `password` argument is left out of the block altogether.
  const std::string passwordPart =
      passwordFromSetting ? std::string("password ") + kPasswordSetBySetting : "password= \"" + password + "\"";
  return "\n" + kDashes + "\n" + kImportant + "\n" + kDashes + "\n" +
         "               Server Query Admin Account created                 \n" +
         "         loginname= \"serveradmin\", " + passwordPart + "\n" + apiKeyLine(apiKey) + kDashes + "\n\n";
}

std::string adminAccountUpdatedBlock(const std::string& apiKey) {
  return "\n" + kDashes + "\n" + kImportant + "\n" + kDashes + "\n" +
         "               Server Query Admin Account updated                 \n" + apiKeyLine(apiKey) + kDashes + "\n\n";
}

void createFirstServerAdmin(const AdminAccountDatabase& database, const AdminPasswordSetting& password,
                            std::ostream& err, uint64_t clientDbId) {
  // The generator is called only when no password was given. The plain text is kept in a local
  // because the block and the singleton need it after the hash is stored.
  const std::string text = password.given ? password.value : password.makePassword();
  // The key first: the stored password is what marks the account as done.
  std::string apiKey;
  if (database.createAdminApiKey(clientDbId, apiKey) != ERROR_ok)
    logMessage("unable to create default serveradmin account", LOG_CRITICAL, kChannel, 0);
  if (!loginStored(database.updateClientLoginInfo(clientDbId, kLoginName, sha1Base64(text))))
    logMessage("unable to create default serveradmin account", LOG_CRITICAL, kChannel, 0);

  // Flushed at once, so the credentials do not linger in the stream's buffer while the start goes
  // on.
  err << adminAccountCreatedBlock(text, apiKey, password.given) << std::flush;
  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  // The singleton gets either the mark that the setting supplied the password or the generated
  // text, never the given text itself.
  if (password.given) {
    singleton.setFirstStartPasswordFromSetting(true);
  } else {
    singleton.setFirstStartPassword(text);
  }
  singleton.setFirstStartApiKey(apiKey);
}

void checkServerAdmin(const AdminAccountDatabase& database, const AdminPasswordSetting& password, std::ostream& err) {
  // The account is found by its unique id, not by assuming client id 1. Without it there is no
  // owner for a key or a password, so the check ends after the warning.
  std::optional<uint64_t> admin = database.findClientByUid(kLoginName);
  if (!admin) {
    logMessage(
        "Could not find an account which has the 'client unique id' of 'serveradmin', "
        "which is how the serveradmin account is identified. This can lead to unexpected "
        "results. (Note: Usually this account has the 'client id' '1'.)",
        LOG_WARNING, kChannel, 0);
    return;
  }

  std::vector<Query_Api_Key> keys;
  // No rows is the same as no manage key; a list that could not be read is
  // not, and no key is made then.
  if (const ResultCode listed = database.listApiKeys(keys);
      listed.failed() && listed != ERROR_database_empty_result_set) {
    logMessage(std::string("unable to read the API keys of the serveradmin account: ") + listed.message(), LOG_ERROR,
               kChannel, 0);
    return;
  }
  bool hasManageKey = false;
  for (const Query_Api_Key& key : keys) {
    // All three must match. A manage key of another client, or one of serveradmin bound to virtual
    // server 3, does not count, and a new key is then made.
    if (key.scope == API_KEY_SCOPE_MANAGE && key.ownerClientDbId == *admin && key.serverId == 0) hasManageKey = true;
  }
  if (!hasManageKey) {
    std::string apiKey;
    if (database.createAdminApiKey(*admin, apiKey) != ERROR_ok)
      logMessage("unable to create new apikey for serveradmin account", LOG_CRITICAL, kChannel, 0);
    err << adminAccountUpdatedBlock(apiKey) << std::flush;
    MultiPurposeSingleton::instance().setFirstStartApiKey(apiKey);
  }

  // Runs on every start that has the setting, whether or not a key was made above. An unchanged
  // password comes back as "no modifications", which loginStored accepts.
  if (password.given) {
    if (!loginStored(database.updateClientLoginInfo(*admin, kLoginName, sha1Base64(password.value))))
      logMessage("unable to create default serveradmin account", LOG_CRITICAL, kChannel, 0);
    logMessage("updated server query admin password", LOG_INFO, kChannel, 0);
  }
}

void settleServerAdmin(const AdminAccountDatabase& database, const AdminPasswordSetting& password, std::ostream& err) {
  const std::optional<uint64_t> admin = database.findClientByUid(kLoginName);
  // The missing password is the sign of an unfinished first start. If a start ended after the key
  // was made but before the password was stored, the next one comes here again and makes another
  // key. A missing account goes to checkServerAdmin, which logs the warning.
  if (admin && !database.hasLoginPassword(*admin)) {
    createFirstServerAdmin(database, password, err, *admin);
    return;
  }
  checkServerAdmin(database, password, err);
}
