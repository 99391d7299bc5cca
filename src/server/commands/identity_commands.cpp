// updatemyklid, updatemykldata and newintegrationrequestdata: a voice client
// proves or drops its myKorvalink id, presents the signed badges and avatar
// set of that id, and sends new integration data. The handlers read and
// check the parameters; the server's operations store and announce.

#include <memory>
#include <optional>
#include <string>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"
#include "common/text/parameter_parser.h"
#include "common/variables/client_properties.h"
#include "identity/mykorvalink_data_checks.h"
#include "identity/mykorvalink_proof.h"
#include "server/commands/client_command_support.h"
#include "server/commands/register_query_commands.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/integrations/server_integrations.h"

namespace {

// A missing or empty myKorvalinkId leaves the proof null, and the operation is called all the
// same. Proving and dropping an id therefore share one path, told apart only by whether the
// pointer is set.
ResultCode cmdUpdateMyklId(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                           TransmissionReceiveBase&) {
  std::shared_ptr<const MyKorvalinkIdProof> proof;
  if (command.hasParameter("myKorvalinkId") && !command.getStringOnce("myKorvalinkId").empty()) {
    proof = std::make_shared<const MyKorvalinkIdProof>(readMyKorvalinkIdProof(command));
  }
  return server.integrations().updateMyKorvalinkId(proof, invoker.clientId);
}

// One data parameter of updatemykldata, with a certificate key when the
// value is not empty: an empty value clears the property, otherwise the
// check's text replaces it.
template <typename Check>
ResultCode updateMyklItem(VirtualServer& server, uint16_t clientId, uint64_t property, const std::string& value,
                          const kl3cert::PublicKey& key, Check check) {
  // Clearing comes before any use of the key, so a client can drop a property without presenting a
  // certificate.
  if (value.empty()) return server.integrations().clearMyKorvalinkData(clientId, property);
  // The check runs inside the operation, which hands in the client, so the value is tested against
  // the id stored for that client and not one taken from the command. The lambda captures `value`,
  // `key` and `check` by reference and must not be called after this function has returned.
  return server.integrations().updateMyKorvalinkData(
      clientId, property, [&](const Client& client) -> std::optional<std::string> {
        return check(client.getVariableAsString(client_prop::client_mykorvalink_id), value, key);
      });
}

// Badges and avatar are two independent steps that share one certificate key. Either parameter may
// be missing, and with both missing the command does nothing more and returns ERROR_ok.
ResultCode cmdUpdateMyklData(ServerParser&, VirtualServer& server, ParameterParser& command, CommandInvoker& invoker,
                             TransmissionReceiveBase&) {
  const uint16_t clientId = invoker.clientId;
  const std::string certificate =
      command.hasParameter("mykl_certificate") ? command.getStringOnce("mykl_certificate") : std::string();
  const kl3cert::PublicKey key = checkMyklCertificate(certificate, server.integrations().certificateRevocationList(),
                                                      server.integrations().identityWallSeconds());
  // A certificate that gives no key is not an error in itself. It matters only for values that
  // aren't empty, since clearing needs no key.
  const bool haveKey = key.kind != kl3cert::kKeyKindNone;
  ResultCode result = ERROR_ok;
  if (command.hasParameter("mykl_signed_badge")) {
    const std::string badges = command.getStringOnce("mykl_signed_badge");
    // Badges that can't be checked end the command before the avatar.
    if (!badges.empty() && !haveKey) return ERROR_ok;
    // The result is kept instead of returned, so an avatar in the same command is still handled
    // when the badges fail.
    result = updateMyklItem(server, clientId, client_prop::client_signed_badges, badges, key,
                            [](const std::string& id, const std::string& value, const kl3cert::PublicKey& k) {
                              return verifySignedBadges(id, value, k);
                            });
  }
  if (command.hasParameter("mykl_avatar")) {
    const std::string avatar = command.getStringOnce("mykl_avatar");
    // Without a key the avatar is left alone, and the command reports what the badge step gave, or
    // ERROR_ok if there was none.
    if (!avatar.empty() && !haveKey) return result;
    const ResultCode step = updateMyklItem(server, clientId, client_prop::client_mykorvalink_avatar, avatar, key,
                                           [](const std::string& id, const std::string& value,
                                              const kl3cert::PublicKey& k) { return verifyAvatarData(id, value, k); });
    // A later failure replaces an earlier one, but success doesn't hide it: failed badges with a
    // good avatar return the badge error, and two failures return the avatar's.
    if (step != ERROR_ok) result = step;
  }
  return result;
}

ResultCode cmdNewIntegrationRequestData(ServerParser&, VirtualServer& server, ParameterParser& command,
                                        CommandInvoker& invoker, TransmissionReceiveBase&) {
  uint32_t cursor = 0;
  const std::string integrations = command.getString("client_integration", cursor);
  if (command.getError() != ERROR_ok) return command.getError();
  // Taken after the parameter has been read and held until the return, so the whole operation runs
  // with the server locked.
  VirtualServerBase::ServerLock lock(server);
  return server.integrations().newIntegrationRequestData(invoker.clientId, integrations);
}

}  // namespace

// These handlers take a VirtualServer& where the parser's own handler form has a server id and a
// reply; onSelectedServer bridges the two.
void registerIdentityCommands(ServerParser& parser) {
  parser.setCommandHandler("updatemyklid", onSelectedServer(cmdUpdateMyklId));
  parser.setCommandHandler("updatemykldata", onSelectedServer(cmdUpdateMyklData, true));
  parser.setCommandHandler("newintegrationrequestdata", onSelectedServer(cmdNewIntegrationRequestData));
}
