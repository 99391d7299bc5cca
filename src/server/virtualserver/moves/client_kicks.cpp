// Kicks: from a channel (a forced move to the default channel, reason 4)
// and from the server (a disconnect, reason 5), for clientkick, for the
// lowering of the maximum client count and for the server's own kicks.

#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/command_escape.h"
#include "common/text/display_text.h"
#include "server/virtualserver/admission/client_admission.h"
#include "server/virtualserver/gates/action_gates.h"
#include "server/virtualserver/moves/client_moves.h"
#include "server/virtualserver/virtualserver_kl3.h"

namespace {

constexpr uint16_t kReasonKickedFromChannel = 4;
constexpr uint16_t kReasonKickedFromServer = 5;
constexpr uint64_t kReasonMaxCodePoints = 80;

// The extra text of a kick's notifications: the invoker fields, then the
// reason. The reason is shown to people, so it is cleaned like any display
// text; one that is not even UTF-8 is left out rather than refused.
std::string kickFields(VirtualServer& server, uint16_t invokerId, const std::string& reason, bool keepWhole) {
  VirtualServerBase::ServerLock lock(server);
  std::string shown = keepWhole ? reason : utf8Substr(reason, kReasonMaxCodePoints);
  if (checkDisplayText(shown) != ERROR_ok) shown.clear();
  std::string fields;
  server.addInvokerFields(fields, invokerId, invokerId == 0 ? std::string("Server") : server.clientNickname(invokerId));
  return fields + " reasonmsg" + (shown.empty() ? std::string() : "=" + escapeCommandString(shown));
}

// Runs `kick` for each target in list order (the invoker, when not the
// server, must be online); without `continueOnError` the first failure
// ends the walk and is returned.
template <typename Kick>
ResultCode kickEach(VirtualServer& server, uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                    bool continueOnError, Kick kick) {
  VirtualServerBase::ServerLock lock(server);
  if (invokerId != 0) {
    if (!server.isClientOnline(invokerId)) return ERROR_invalid_clientid;
    server.touchClient(invokerId);
  }
  for (uint16_t id : targetIds) {
    const ResultCode error = server.isClientOnline(id) ? kick(lock, id) : ERROR_invalid_clientid;
    if (error != ERROR_ok && !continueOnError) return error;
  }
  return ERROR_ok;
}

}  // namespace

ResultCode ClientMoves::kickFromChannel(uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                                        const std::string& reason, bool continueOnError) {
  const std::string fields = kickFields(m_Server, invokerId, reason, false);
  return kickEach(
      m_Server, invokerId, targetIds, continueOnError, [&](VirtualServer::ServerLock& lock, uint16_t id) -> ResultCode {
        lock.assertHolds(m_Server);
        if (const ResultCode error = m_Server.gates().canKickFromChannel(lock, invokerId, {id}); error != ERROR_ok)
          return error;
        const uint64_t defaultChannel =
            m_Server.chanClients() != nullptr ? m_Server.chanClients()->getDefaultChannelID() : 0;
        return clientMove(invokerId, defaultChannel, "", {id}, kReasonKickedFromChannel, fields, {.force = true});
      });
}

ResultCode ClientMoves::kickFromServer(uint16_t invokerId, const std::vector<uint16_t>& targetIds,
                                       const std::string& reason, bool continueOnError) {
  const std::string fields = kickFields(m_Server, invokerId, reason, invokerId == 0);
  return kickEach(
      m_Server, invokerId, targetIds, continueOnError, [&](VirtualServer::ServerLock& lock, uint16_t id) -> ResultCode {
        lock.assertHolds(m_Server);
        const OnlineClient* session = m_Server.getClient(id);
        if (session != nullptr && session->isQuery) return ERROR_invalid_client_type;
        if (const ResultCode error = m_Server.gates().canKickFromServer(lock, invokerId, {id}); error != ERROR_ok)
          return error;
        return m_Server.admission().clientDisconnect(kReasonKickedFromServer, fields, id);
      });
}
