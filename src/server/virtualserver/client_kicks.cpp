// Kicks: from a channel (a forced move to the default channel, reason 4)
// and from the server (a disconnect, reason 5), for clientkick, for the
// lowering of the maximum client count and for the server's own kicks.

#include <string>
#include <vector>

#include "common/text/command_escape.h"
#include "common/text/display_text.h"
#include "common/ids/error_codes.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr uint16_t kReasonKickedFromChannel = 4;
constexpr uint16_t kReasonKickedFromServer = 5;
constexpr uint64_t kReasonMaxCodePoints = 80;

}  // namespace

namespace {

// The extra text of a kick's notifications: the invoker fields, then the
// reason. The reason is shown to people, so it is cleaned like any display
// text; one that is not even UTF-8 is left out rather than refused.
std::string kickFields(VirtualServer& server, uint16_t invokerId, const std::string& reason, bool keepWhole) {
  std::string shown = keepWhole ? reason : utf8Substr(reason, kReasonMaxCodePoints);
  if (checkDisplayText(shown, true, true) != ERROR_ok) shown.clear();
  std::string fields;
  server.addInvokerFields(fields, invokerId, invokerId == 0 ? std::string("Server") : server.clientNickname(invokerId));
  return fields + " reasonmsg" + (shown.empty() ? std::string() : "=" + escapeCommandString(shown));
}

}  // namespace

uint32_t VirtualServer::kickFromChannel(uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                                        const std::string& reason, bool continueOnError) {
  ServerLock lock(*this);
  if (invokerId != 0) {
    ClientPlace invoker;
    if (!findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    touchClient(invokerId);
  }
  const std::string fields = kickFields(*this, invokerId, reason, false);
  for (uint16_t id : targetIds) {
    ClientPlace target;
    uint32_t error = ERROR_ok;
    if (!findClientPlace(id, target)) {
      error = ERROR_invalid_clientid;
    } else if (error = canKickFromChannel(lock, invokerId, {id}); error == ERROR_ok) {
      const uint64_t defaultChannel = chanClients() != nullptr ? chanClients()->getDefaultChannelID() : 0;
      error = clientMove(invokerId, defaultChannel, "", {id}, kReasonKickedFromChannel, fields, true, false);
    }
    if (error != ERROR_ok && !continueOnError) return error;
  }
  return ERROR_ok;
}

uint32_t VirtualServer::kickFromServer(uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                                       const std::string& reason, bool continueOnError) {
  ServerLock lock(*this);
  if (invokerId != 0) {
    ClientPlace invoker;
    if (!findClientPlace(invokerId, invoker)) return ERROR_invalid_clientid;
    touchClient(invokerId);
  }
  const std::string fields = kickFields(*this, invokerId, reason, invokerId == 0);
  for (uint16_t id : targetIds) {
    ClientPlace target;
    uint32_t error = ERROR_ok;
    if (!findClientPlace(id, target)) {
      error = ERROR_invalid_clientid;
    } else if (target.isQuery) {
      error = ERROR_invalid_client_type;
    } else if (error = canKickFromServer(lock, invokerId, {id}); error == ERROR_ok) {
      error = clientDisconnect(kReasonKickedFromServer, fields, id, false, false);
    }
    if (error != ERROR_ok && !continueOnError) return error;
  }
  return ERROR_ok;
}
