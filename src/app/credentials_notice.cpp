#include "app/credentials_notice.h"

#include "server/instance/serveradmin_account.h"

bool shouldShowCredentials(const FirstStartCredentials& credentials, bool noPasswordDialog) {
  return !noPasswordDialog &&
         (!credentials.password.empty() || credentials.passwordFromSetting || !credentials.apiKey.empty());
}

void writeCredentialsNotice(std::ostream& out, const FirstStartCredentials& credentials) {
  out << "\n"
      << "Server Query Admin Account created with this login data:\n"
      << "    Login name: serveradmin\n"
      << "    Password:   "
      << (credentials.passwordFromSetting ? std::string("(") + kPasswordSetBySetting + ")" : credentials.password)
      << "\n"
      << "    Api-Key:    " << credentials.apiKey << "\n";
  // Only a start that made the default server has its key to show (one
  // that found servers, or was told to make none, has not).
  if (!credentials.serverAdminToken.empty()) {
    out << "ServerAdmin privilege key created, please use it to gain serveradmin rights for your "
           "virtualserver. Please also check doc/privilegekey_guide.txt for details.\n"
        << "    Token:      " << credentials.serverAdminToken << "\n";
  }
  out << std::endl;
}
