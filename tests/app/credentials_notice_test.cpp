/*
 * Checks when the first-start credentials notice is shown and what it says. The decision and the
 * text are separate functions fed by the same FirstStartCredentials, so the tests call each alone,
 * writing the text to a string stream.
 */
#include "app/credentials_notice.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

TEST(CredentialsNotice, ShownWhenAPasswordOrKeyWasMadeUnlessSuppressed) {
  // Values run password, API key, token, then the flag for a password taken from the setting,
  // false when left out. A token alone doesn't bring up the notice, and suppression wins even over
  // a new password and key.
  struct Case {
    FirstStartCredentials credentials;
    bool suppressed, shown;
  } cases[] = {
      {{"pw", "key", ""}, false, true}, {{"", "key", ""}, false, true},  // existing database that only needed a new key
      {{"pw", "", ""}, false, true},    {{"", "", "token"}, false, false},
      {{"pw", "key", ""}, true, false}, {{"", "", "", true}, false, true},  // a password the administrator gave
  };
  for (const auto& c : cases)
    EXPECT_EQ(shouldShowCredentials(c.credentials, c.suppressed), c.shown)
        << c.credentials.password << "/" << c.credentials.apiKey << "/" << c.suppressed;
}

TEST(CredentialsNotice, HoldsBothTextsAndAllFourValues) {
  std::ostringstream out;
  writeCredentialsNotice(out, {"Ab+9xY2q", "BAkey", "tok"});
  const std::string text = out.str();
  // Each part is searched for on its own, so their order is not checked.
  for (const char* part : {"Server Query Admin Account created with this login data:\n", "Login name: serveradmin\n",
                           "Password:   Ab+9xY2q\n", "Api-Key:    BAkey\n",
                           "ServerAdmin privilege key created, please use it to gain serveradmin rights for your "
                           "virtualserver. Please also check doc/privilegekey_guide.txt for details.\n",
                           "Token:      tok\n"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
}

// A password from serveradmin_password is named, its text not repeated.
TEST(CredentialsNotice, APasswordFromTheSettingIsNamedNotShown) {
  std::ostringstream out;
  // The password is empty here and only the flag is set, yet its line must still appear.
  writeCredentialsNotice(out, {"", "BAkey", "tok", true});
  const std::string text = out.str();
  EXPECT_NE(text.find("Password:   (set by the setting serveradmin_password)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Api-Key:    BAkey\n"), std::string::npos) << text;
}

TEST(CredentialsNotice, NamesNoKeyWhenThisStartMadeNone) {
  std::ostringstream out;
  writeCredentialsNotice(out, {"Ab+9xY2q", "BAkey", ""});
  const std::string text = out.str();
  EXPECT_NE(text.find("Password:   Ab+9xY2q\n"), std::string::npos);
  // An empty token drops the explanation as well as the token line, while the login part stays.
  EXPECT_EQ(text.find("privilege key"), std::string::npos);
  EXPECT_EQ(text.find("Token:"), std::string::npos);
}

}  // namespace
