// Server and channel passwords in their stored form: the client-hashed text
// base64(SHA-1(password)) hashed again with the server's key, so a stored
// value is useless on any other server.

#include <string>

#include "common/crypt/sha1_base64.h"
#include "common/variables/channel_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

struct PasswordItems {
  uint64_t password;
  uint64_t flag;
};

// Stores the password of `set` in stored form and sets its flag; only when
// the password item is marked changed.
void applyPassword(VirtualServerBase& server, Variables& set, PasswordItems items,
                   const VirtualServerBase::PasswordForm& form) {
  if (!set.isVariableChanged(items.password)) return;
  std::string value = set.getVariableAsString(items.password);
  if (!form.stored) {
    const std::string clientHashed = form.prehashed || value.empty() ? value : sha1Base64(value);
    value = server.hashWithServerKey(clientHashed);
    set.setTextVariable(items.password, value);
  }
  const bool hasPassword = !value.empty() && value != server.hashWithServerKey("");
  if (!hasPassword && form.clearWhenEmpty) set.setTextVariable(items.password, "");
  set.setVariableAsBool(items.flag, hasPassword);
}

}  // namespace

void VirtualServerBase::applyServerPassword(Variables& set, const PasswordForm& form) {
  applyPassword(*this, set, {server_prop::virtualserver_password, server_prop::virtualserver_flag_password}, form);
}

void VirtualServerBase::applyChannelPassword(Variables& set, const PasswordForm& form) {
  applyPassword(*this, set, {channel_prop::channel_password, channel_prop::channel_flag_password}, form);
}
