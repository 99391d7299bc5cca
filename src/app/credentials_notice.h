#pragma once
// The first-start credentials, shown once on standard error after a start
// that made them (never written to a log file).

#include <ostream>
#include <string>

struct FirstStartCredentials {
  std::string password;  // empty when none was made, or it came from the setting
  std::string apiKey;
  std::string serverAdminToken;
  // The administrator gave the password (serveradmin_password): named, not shown.
  bool passwordFromSetting = false;
};

// True when there is something to show and no_password_dialog is not set.
bool shouldShowCredentials(const FirstStartCredentials& credentials, bool noPasswordDialog);

void writeCredentialsNotice(std::ostream& out, const FirstStartCredentials& credentials);
