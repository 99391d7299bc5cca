// Admission of a voice client: clientinit after the handshake becomes a
// client of the server's channel tree, or one error to the client and no
// client left behind. Runs on the server's strand under its lock from the
// first check to the last notification.

#include "server/virtualserver/admission/client_admission.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/chanclients/client_type.h"
#include "common/connection/connection.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/sha1_base64.h"
#include "common/ids/error_codes.h"
#include "common/ids/permission_ids.h"
#include "common/packet/outgoing_packet.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/parameter_parser.h"
#include "common/variables/channel_properties.h"
#include "common/variables/client_properties.h"
#include "common/variables/virtual_server_properties.h"
#include "log/log.h"
#include "lookup/country_lookup.h"
#include "server/database/wrapper_support.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/base/antiflood.h"
#include "server/virtualserver/records/ban_manager.h"
#include "server/virtualserver/server_services.h"
#include "server/net/server_packet_handler.h"
#include "server/virtualserver/admission/client_version_verifier.h"
#include "server/virtualserver/keys/privilege_keys.h"
#include "server/virtualserver/virtualserver_kl3.h"
#include "server/virtualserver/clients/client_operations.h"
#include "server/virtualserver/integrations/server_integrations.h"
#include "server/virtualserver/permissions/permission_operations.h"
#include "server/virtualserver/records/server_records.h"
#include "server/virtualserver/settings/server_settings.h"

namespace {

constexpr const char* kLogChannel = "VirtualServerBase";
// clientInit accepts a connection only at the ready stage and sets it to done when the join
// succeeds, so a second clientinit on a joined connection is refused.
constexpr uint32_t kLoginStageReady = 2;
constexpr uint32_t kLoginStageDone = 3;
constexpr int32_t kOldHandshakeMode = 1;
constexpr uint16_t kBanReason = 6;
// The floors are the lowest builds admitted per platform, whatever the server's own minimum says.
// A build equal to its floor passes; kOtherFloor applies to every platform text but "Android" and
// "iOS".
constexpr uint64_t kAndroidFloor = 1559834030;
constexpr uint64_t kIosFloor = 1559144369;
constexpr uint64_t kOtherFloor = 1560850141;
// Both feature builds are compared with "greater than": build 14782 itself gets no trailing byte,
// 14783 does.
constexpr uint64_t kVoiceTrailingByteBuild = 14782;
constexpr uint64_t kCompressionBuild = 1338364251;
constexpr uint32_t kProtocolValue = 7;
constexpr uint32_t kInitParameterFlag = 0x100;
constexpr uint32_t kInitTrailerFlag = 0x40;
constexpr uint32_t kAllParameters = 0xffff;
// Flood points of the join path (address category unless said otherwise).
constexpr int32_t kJoinPoints = 80;
// Negative points are passed to the same addPoints call as the positive ones. For its address, a
// join refused at the password passes 80 and -15, 65 in sum; one that gets through checkClones
// passes 80 and -20, 60 in sum.
constexpr int32_t kWrongPasswordPoints = -15;
constexpr int32_t kClonePointsAddress = -20;
constexpr int32_t kClonePointsIdentity = 10;
const char* const kDownloadPage = "https://www.kl3.example/downloads";

std::string addressText(const PeerEndpoint& endpoint) { return endpoint.address().to_string(); }

std::string endpointText(const PeerEndpoint& endpoint) {
  const std::string address = addressText(endpoint);
  const std::string port = std::to_string(endpoint.port());
  return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

// The client's own properties of `flag` as name=value pairs, in id order.
// Passwords the client sent never travel back.
void addClientProperties(CommandBuilder& out, const Client& client, uint32_t flag) {
  for (uint64_t i : client.prototype().getIndicesWithFlags(flag)) {
    if (i == client_prop::client_server_password || i == client_prop::client_default_channel_password) continue;
    out.addKeyValue(client.prototype().getName(i), client.getVariableAsString(i), true);
  }
}

// The first ban that refuses the client at `address`; null for none.
const BanItem* findBanFor(BanManager* bans, const Client& client, const std::string& address,
                          const std::string& myKorvalinkId) {
  // Without a ban manager nobody is banned. The client's m_hwidHash must be set before this call:
  // checkClientJoin fills it during the join, and banAndDisconnectClient uses the value stored
  // then.
  if (bans == nullptr) return nullptr;
  return bans->findById(bans->findMatchingBan(address, client.getVariableAsString(client_prop::client_nickname),
                                              client.getVariableAsString(client_prop::client_unique_identifier),
                                              client.m_hwidHash, myKorvalinkId));
}

}  // namespace

void ClientAdmission::onPacketHandlerAttached() {
  auto* handler = dynamic_cast<Server_Packet_Handler*>(m_Server.ownedPacketHandler());
  // Another kind of handler takes no clientinit callback, so there is nothing to hook up.
  if (handler == nullptr) return;
  // The server owns the handler and the handler keeps this callback; a shared pointer in it would
  // keep the server alive through its own handler. The captured this is used only after a lock on
  // the weak pointer succeeded.
  std::weak_ptr<VirtualServerBase> weak = m_Server.weak_from_this();
  handler->setClientInitCallback([weak, this, handler](const std::shared_ptr<Connection>& connection,
                                                       ParameterParser& command, uint16_t packetId, int32_t generation,
                                                       Server_Packet_Handler::ClientInitCompletion done) {
    // The parser lives only during this call; the strand works on a copy.
    std::string text(command.getText());
    // Held to the end of the callback, so the server can't go away between this check and the post
    // to its strand.
    std::shared_ptr<VirtualServerBase> server = weak.lock();
    if (!server) {
      done({ERROR_server_got_an_invalid_status_for_this_operation});
      return;
    }
    boost::asio::post(m_Server.strand(), [weak, this, handler, connection, text = std::move(text), packetId, generation,
                                          done = std::move(done)]() {
      // A stopped server has let its packet handler go: nobody is left to
      // answer, and the connection went with the handler.
      std::shared_ptr<VirtualServerBase> alive = weak.lock();
      if (!alive) return;
      VirtualServer::ServerLock lock(m_Server);
      // The captured handler is only compared here. If the server dropped or replaced it while the
      // join waited on the strand, the join ends without an answer.
      if (m_Server.ownedPacketHandler() != handler) return;
      ParameterParser parser;
      parser.parseString(text);
      // runClientInit and clientInit take the server lock again on this thread, so ServerLock has
      // to allow nested use.
      const auto [failedPermission, step] = runClientInit(connection, parser, packetId, generation);
      // After the lock, behind what the join sent (a refusal's error line
      // before the connection goes). A stop frees the handler only after
      // its own release, which waits for the call-outs queued before it.
      const Server_Packet_Handler::ClientInitResult result{step.code(), failedPermission, step.toldClient()};
      m_Server.callAfterRelease([done, result] { done(result); });
    });
  });
}

std::pair<uint32_t, JoinStep> ClientAdmission::runClientInit(const std::shared_ptr<Connection>& connection,
                                                             ParameterParser& command, uint16_t packetId,
                                                             int32_t generation) {
  VirtualServer::ServerLock lock(m_Server);
  const JoinStep step = clientInit(connection, command, packetId, generation);
  // A client that was already sent its error gets no permission reported on top, so the value is 0
  // for it.
  const uint32_t failed = step.toldClient() ? 0 : step.code().refusedPermission();
  return {failed, step};
}

// Runs in three parts. First come the checks that need no client, which simply return. Then the
// client is put into the tree, and each refusal goes through reject to take it out again. Once
// assignClientId has succeeded nothing refuses the join any more: failures after that point are
// logged or ignored, and the notifications go out.
JoinStep ClientAdmission::clientInit(const std::shared_ptr<Connection>& connection, ParameterParser& command,
                                     uint16_t packetId, int32_t generation) {
  VirtualServer::ServerLock lock(m_Server);
  const PeerEndpoint endpoint = connection->getPeerAddress();
  const std::string address = addressText(endpoint);
  // Counted before the first check, so attempts that are refused later add to the address's points
  // too.
  if (const ResultCode error = addFloodPoints(address); error != ERROR_ok) return error;
  {
    // The connection lock covers only the key switch and is free again before the longer checks
    // below.
    ConnectionLock guard(*connection);
    if (connection->getCryptoMode() == kOldHandshakeMode) connection->setKeySwitchPacket(packetId, generation);
  }
  if (connection->getHandshakeStep() != static_cast<int32_t>(kLoginStageReady)) {
    logMessage("please do not hack me", LOG_DEVELOP, kLogChannel, m_Server.getServerID());
    return ERROR_connection_lost;
  }
  ChanClients* tree = m_Server.chanClients();
  auto* handler = dynamic_cast<Server_Packet_Handler*>(m_Server.ownedPacketHandler());
  // The checks below use the tree and the handler without asking again, so a server that lacks
  // either refuses the join here.
  if (tree == nullptr || handler == nullptr) return ERROR_server_got_an_invalid_status_for_this_operation;

  Variables properties(clientPropertyPrototype());
  if (const ResultCode error = properties.setFromParameters(command, kAllParameters); error != ERROR_ok) return error;
  // Badges and avatar sets count only once their signatures were checked
  // (updatemykldata): what a clientinit claims of them is dropped.
  properties.resetVariable(client_prop::client_signed_badges);
  properties.resetVariable(client_prop::client_mykorvalink_avatar);
  uint64_t build = 0;
  if (const JoinStep valid = validateClientInit(properties, endpoint, *connection, build); valid.refused()) {
    return valid;
  }

  // The client joins the default channel; every refusal below takes it out again.
  properties.setTextVariable(client_prop::client_nickname,
                             makeUniqueNickname(properties.getVariableAsString(client_prop::client_nickname)));
  ResultCode error = ERROR_ok;
  // The checks below read the client's channel and permissions, so it must be in the tree before
  // they run. If adding fails there is nothing to undo yet, and a plain return is enough.
  const uint16_t clientId = tree->addClient(tree->getDefaultChannelID(), properties, error);
  if (error != ERROR_ok) return error;
  Client& client = *tree->getClient(clientId);
  client.m_pTransmission = m_Server.getPacketHandler();
  // A refusal gives back only the reserved slot this join took: the general
  // release frees somebody else's slot when the client holds none, and the
  // count of slots in use would drift low with every refused join.
  const uint64_t databaseId = client.getDatabaseID();
  bool tookReservedSlot = false;
  // Every refusal from here up to assignClientId has to go through this; a plain return would
  // leave the client in the tree. The reference `client` must not be used after it, since the tree
  // has let the client go.
  auto reject = [&](JoinStep step) REQUIRES(m_Server.serverMutex()) {
    if (tookReservedSlot) m_ReservedSlots.erase(databaseId);
    m_Server.deleteTreeClient(clientId);
    return step;
  };

  // Slots are kept by database id, so another connection of the same identity may already hold
  // this one. If id 7 was in the set before, tookReservedSlot stays false and a refusal leaves the
  // entry to its holder.
  const bool heldReservedSlot = m_ReservedSlots.contains(databaseId);
  if (const JoinStep slots = checkServerSlots(client, endpoint); slots.refused()) return reject(slots);
  tookReservedSlot = !heldReservedSlot && m_ReservedSlots.contains(databaseId);

  std::string myKorvalinkId;
  std::string integrationRequestData;  // for the initserver reply
  if (command.hasParameter("myKorvalinkId") && !command.getStringOnce("myKorvalinkId").empty()) {
    const MyKorvalinkIdProof proof = readMyKorvalinkIdProof(command);
    myKorvalinkId = verifyMyKorvalinkIdProof(proof, m_Server.revocationLists(), *connection, m_Server.getServerID(),
                                             m_Server.identityProofClocks());
    // A failed proof does not refuse the join: the client goes on without an id, and the ban and
    // integration checks below then work with an empty one.
    if (myKorvalinkId.empty()) {
      logMessage("client is connecting with a invalid or revoked myKorvalink ID", LOG_INFO, kLogChannel,
                 m_Server.getServerID());
    } else {
      // The only place in the join that sets this property; validateClientInit refuses a
      // clientinit that brings it as a plain parameter.
      client.setTextVariable(client_prop::client_mykorvalink_id, myKorvalinkId);
    }
  }
  // A presented response list must hold for the id the client ended up
  // with (none counts too): memberships follow from it at the end of the
  // join. Without one, a client with an id gets the data to ask for one.
  const std::string responses = client.getVariableAsString(client_prop::client_active_integrations_info);
  if (!responses.empty()) {
    if (!m_Server.integrations().verifyIntegrationResponse(responses, myKorvalinkId))
      return reject(ERROR_integration_is_invalid);
  } else if (!myKorvalinkId.empty()) {
    integrationRequestData = m_Server.integrations().getIntegrationRequestData(client);
  }

  bool skipPassword = false;
  // Asked before the passwords, because a privilege key used in here may bring the permission that
  // sets skipPassword.
  if (const JoinStep join =
          checkClientJoin(client, properties, endpoint, command, address, myKorvalinkId, skipPassword);
      join.refused()) {
    return reject(join);
  }
  // Runs even when the client may skip the password: it also stores the hashed password and
  // applies the channel of a temporary password. Only its error is then ignored.
  if (error = checkJoinPasswords(properties, address); error != ERROR_ok && !skipPassword) return reject(error);
  bool moved = false;
  // Has to follow checkJoinPasswords, which may have replaced the requested channel and its
  // password in `properties`.
  if (error = applyDefaultChannel(client, properties, moved); error != ERROR_ok) return reject(error);
  // Comes after the move, so the clone limit is the one that applies in the channel where the
  // client ended up.
  if (const JoinStep clones = checkClones(client, endpoint, address); clones.refused()) return reject(clones);

  // The last step that can refuse. The features it switches on depend on the build that
  // validateClientInit read from the verified version.
  if (error = handler->assignClientId(
          endpoint, clientId, connection,
          {.voiceTrailingByte = build > kVoiceTrailingByteBuild, .compression = build > kCompressionBuild});
      error != ERROR_ok) {
    return reject(error);
  }

  // Read only now, since applyDefaultChannel may have moved the client away from the default
  // channel. That move also took back the old subscription, so the client may have none here.
  Channel* channel = client.getChannel();
  if (!channel->isSubscribed(clientId)) channel->subscribeClient(&client).ignore();  // not subscribed: can't be refused
  // Set once at the join; an address change refreshes it (banAndDisconnectClient).
  if (m_Server.manager() != nullptr)
    client.setTextVariable(client_prop::client_country, m_Server.manager()->countryLookup().getCountry(address));
  // Must come before initserver is built below, which sends the client's properties as they stand
  // at that moment.
  m_Server.permissions().updateClientPermissionProperties(client);
  client.updateListEntry();
  m_Server.markClientChanged(clientId);
  m_Server.markChannelChanged(channel->getChannelID());
  connection->setHandshakeStep(static_cast<int32_t>(kLoginStageDone));

  CommandBuilder init("initserver");
  init.addToken(m_Server.toParameterString(kInitParameterFlag, false));
  addClientProperties(init, client, kInitParameterFlag);
  // The nickname as joined, which may differ from the one asked for: makeUniqueNickname adds a
  // number when the name is in use.
  init.addKeyValue("acn", client.getVariableAsString(client_prop::client_nickname), true);
  init.addUShort("aclid", clientId);
  init.addUInt("pv", kProtocolValue);
  if (!integrationRequestData.empty()) init.addKeyValue("integrationrequestdata", integrationRequestData, true);
  addClientProperties(init, client, kInitTrailerFlag);
  // Sent ahead of the channel list and the other notifications below, so the client learns its own
  // id from aclid before they arrive.
  m_Server.sendCommandToClient(m_Server.makeCommandPacket(init, clientId), NOTIFY_VOICE_ONLY, 0);

  if (m_Server.getVariableAsBool(server_prop::virtualserver_log_client)) {
    logMessage("client connected " + m_Server.clientLogName(&client) +
                   (myKorvalinkId.empty() ? "" : " using a myKorvalink ID") + " from " + endpointText(endpoint),
               LOG_INFO, kLogChannel, m_Server.getServerID());
  }
  // Read and written back in two calls; the server lock held since the start of the join keeps two
  // joins from counting as one.
  m_Server.setVariableAsUInt64(server_prop::virtualserver_client_connections,
                               m_Server.getVariableAsUInt64(server_prop::virtualserver_client_connections) + 1);
  // The client joins either way; its stored connection figures wait for the
  // next join.
  if (const ResultCode stored = client.updateLastConnected(address); stored.failed())
    logMessage("unable to store the connection of " + m_Server.clientLogName(&client) + ": " + stored.message(),
               LOG_WARNING, kLogChannel, m_Server.getServerID());

  // The client has just joined, under the lock: it is known to both.
  m_Server.sendChannelList(clientId).ignore();
  m_Server.notifyClientLogin(clientId).ignore();
  m_Server.settings().sendGroupLists(clientId);
  m_Server.integrations().setClientIntegrations(clientId);
  m_Server.permissions().updateHintsForSubscribedChannels(clientId);
  m_Server.updateServerStatusVariables();
  return ERROR_ok;
}

// Judges what the client claims before any client exists, so a refusal needs no cleanup. Refusals
// marked toldClient have sent their own error packet; the plain codes leave the answer to the
// caller. On success `build` is filled and the unique identifier is set in `properties`.
JoinStep ClientAdmission::validateClientInit(Variables& properties, const PeerEndpoint& endpoint,
                                             Connection& connection, uint64_t& build) {
  using namespace client_prop;
  const std::string platform = properties.getVariableAsString(client_platform);
  const std::string version = properties.getVariableAsString(client_version);
  ClientVersionVerifier& verifier =
      m_VersionVerifier != nullptr ? *m_VersionVerifier : ClientVersionVerifier::processDefault();
  // Checks platform, version and signature together. It must stay ahead of the build checks,
  // because platform and build, and with them the floor and the packet features, are taken from
  // these texts.
  if (const ResultCode error = verifier.verify(platform, version, properties.getVariableAsString(client_version_sign));
      error != ERROR_ok) {
    sendErrorToClient(error, endpoint, "", false);
    return JoinStep::toldClient(error);
  }
  // A clientinit without a nickname is refused; no default name is put in its place.
  if (!properties.isVariableChanged(client_nickname)) return ERROR_invalid_parameter;
  // The nickname is cleaned on a scratch client set, as the tree's clients are.
  std::string nickname = properties.getVariableAsString(client_nickname);
  if (const ResultCode error = Client::checkChangedVariables(properties); error != ERROR_ok) return error;
  const auto& items = properties.prototype().defaults();
  for (uint64_t i = 0; i < properties.itemCount(); ++i) {
    // Only properties flagged for clientinit may be set by it; one other property refuses the
    // whole command. The index fits both lists because `properties` was made from the same
    // prototype.
    if (properties.isVariableChanged(i) && (items[i].flags & kInitParameterFlag) == 0) return ERROR_invalid_parameter;
  }
  if (!properties.getVariableAsString(client_mykorvalink_id).empty()) return ERROR_invalid_parameter;

  build = getBuildFromVersion(version);
  uint64_t floor = kOtherFloor;
  uint64_t serverMinimum = m_Server.getVariableAsUInt64(server_prop::virtualserver_min_client_version);
  if (platform == "Android") {
    floor = kAndroidFloor;
    serverMinimum = m_Server.getVariableAsUInt64(server_prop::virtualserver_min_android_version);
  } else if (platform == "iOS") {
    floor = kIosFloor;
    serverMinimum = m_Server.getVariableAsUInt64(server_prop::virtualserver_min_ios_version);
  }
  // Both limits have to hold, and a server minimum of 0 means none. An Android build of 1559834030
  // passes with minimum 0 and fails with minimum 1560000000; a minimum below the floor changes
  // nothing.
  if (build < floor || (serverMinimum != 0 && build < serverMinimum)) {
    sendErrorToClient(ERROR_client_version_outdated_please_update, endpoint,
                      std::string("error, your client version is too old for this server. please download a new "
                                  "version from [url]") +
                          kDownloadPage + "[/url]",
                      false);
    return JoinStep::toldClient(ERROR_client_version_outdated_please_update);
  }

  const std::string keyText = connection.getClientPublicKey();
  const uint32_t needed = m_Server.getVariableAsUInt(server_prop::virtualserver_needed_identity_security_level);
  if (!checkIdentitySecurityLevel(keyText, properties.getVariableAsUInt64(client_key_offset), needed)) {
    // The extra text is the bare level, for example "8", so the client can tell which level the
    // server asks for.
    sendErrorToClient(ERROR_could_not_validate_client_identity, endpoint, std::to_string(needed), false);
    return JoinStep::toldClient(ERROR_could_not_validate_client_identity);
  }
  // The identifier is derived from the connection's public key and replaces whatever stood there,
  // so a client can't pick its own. Without a key it is empty.
  properties.setTextVariable(client_unique_identifier, keyText.empty() ? std::string() : sha1Base64(keyText));
  return ERROR_ok;
}

void ClientAdmission::sendErrorToClient(ResultCode error, const PeerEndpoint& endpoint, std::string_view extraText,
                                        bool noIdentityReason) {
  CommandBuilder reply("error");
  reply.addUInt("id", error.code());
  reply.addKeyValue("msg", getErrorMessage(error), true);
  if (!extraText.empty()) reply.addKeyValue("extra_msg", extraText, true);
  if (noIdentityReason) reply.addKeyValue("reason_no_myklid", "1", false);
  // Addressed to the endpoint and not to a client id, because some refusals come before the client
  // has one.
  std::unique_ptr<OutgoingCommandPacket> packet = OutgoingCommandPacket::createForEndpoint(reply.str(), endpoint);
  packet->m_CloseAfter = true;
  VirtualServer::ServerLock lock(m_Server);
  if (TransmissionReceiveBase* handler = m_Server.getPacketHandler(); handler != nullptr) {
    // The packet leaves only once the server lock is released. The completion queued in
    // onPacketHandlerAttached goes behind it, so the error is on its way before the result is
    // handled. Without a handler the packet is dropped.
    m_Server.sendAfterRelease(handler, std::move(packet));
  }
}

// Tries the name itself, then the name with 1, 2, 3 and so on: if "guest" and "guest1" are in use
// the result is "guest2". The lock must be held until the client is added, or another join could
// take the same name; clientInit holds it throughout.
std::string ClientAdmission::makeUniqueNickname(const std::string& nickname) {
  VirtualServer::ServerLock lock(m_Server);
  auto taken = [this](const std::string& name) REQUIRES(m_Server.serverMutex()) {
    if (m_Server.chanClients() != nullptr && m_Server.chanClients()->isNicknameInUse(name)) return true;
    // Looks through the server's own online list as well as the tree, so a name found in either
    // counts as taken.
    for (uint16_t id : m_Server.onlineClientIds()) {
      if (m_Server.getClient(id)->nickname == name) return true;
    }
    return false;
  };
  if (!taken(nickname)) return nickname;
  for (uint32_t n = 1;; ++n) {
    std::string candidate = nickname + std::to_string(n);
    if (!taken(candidate)) return candidate;
  }
}

// --- the join questions -----------------------------------------------------

ResultCode ClientAdmission::addFloodPoints(const std::string& address) {
  m_Server.antiFlood().addPoints(address, {AntiFlood::CATEGORY_IP, kJoinPoints});
  return ERROR_ok;
}

// Decides between a normal slot, a reserved slot and a refusal. With 32 slots, 2 of them reserved,
// and no query clients: 29 other voice clients leave a normal slot (29 + 2 < 32), 30 or 31 leave
// only reserved ones, and 32 refuse everybody. A refusal never leaves an entry in m_ReservedSlots.
JoinStep ClientAdmission::checkServerSlots(Client& client, const PeerEndpoint& endpoint) {
  const uint64_t maxClients = m_Server.getVariableAsUInt(server_prop::virtualserver_maxclients);
  // With no slots at all and this host message mode, the client gets the host message as the
  // reason; in other modes it gets the plain "server full" error further down.
  if (maxClients == 0 && m_Server.getVariableAsUInt(server_prop::virtualserver_hostmessage_mode) == 3) {
    sendErrorToClient(ERROR_server_modal_quit, endpoint,
                      m_Server.getVariableAsString(server_prop::virtualserver_hostmessage), false);
    return JoinStep::toldClient(ERROR_server_modal_quit);
  }
  uint64_t voiceClients = 0;
  std::vector<uint16_t> ids;
  m_Server.chanClients()->getClientIDList(ids);
  for (uint16_t id : ids) {
    const Client* other = m_Server.chanClients()->getClient(id);
    // The joining client is already in the tree and must not count against itself.
    if (other != nullptr && other != &client && clientTypeOf(*other) == ClientType::Voice) ++voiceClients;
  }
  const uint64_t queryClients = m_Server.onlineQueryClientCount();
  const uint64_t reserved =
      std::min<uint64_t>(m_Server.getVariableAsUInt(server_prop::virtualserver_reserved_slots), maxClients);
  if (voiceClients >= maxClients + queryClients) return ERROR_server_maxclient_reached;
  if (voiceClients + reserved < maxClients + queryClients) return ERROR_ok;
  // Each entry in the set is one reserved slot in use, so at this size none is left.
  if (m_ReservedSlots.size() >= reserved) return ERROR_server_maxclient_reached;
  // The order matters: the permission is asked first, so a client without it never enters the set.
  // insert also fails when the same database id already holds a slot, and the client is then
  // refused.
  if (m_Server.permissions().clientPermission(client, std::nullopt, PermissionId::b_client_use_reserved_slot) != 0 &&
      m_ReservedSlots.insert(client.getDatabaseID()).second) {
    return ERROR_ok;
  }
  return ERROR_server_maxclient_reached;
}

// Takes the ban and flood checks, then the privilege key, then the password permission, in that
// order. It also sets m_hwidHash, which the ban check here and at a later address change needs.
JoinStep ClientAdmission::checkClientJoin(Client& client, Variables& properties, const PeerEndpoint& endpoint,
                                          ParameterParser& command, const std::string& address,
                                          const std::string& myKorvalinkId, bool& skipPassword) {
  std::string hardware = command.getStringOnce("hwid");
  // A client that sends no hardware id is matched by its unique identifier instead.
  if (hardware.empty()) hardware = client.getVariableAsString(client_prop::client_unique_identifier);
  client.m_hwidHash = hardware.empty() ? std::string() : sha1Base64(hardware);
  // Adds 0 points: this only asks whether the address is over the limit, as addFloodPoints has
  // already counted the join.
  const bool flooding = m_Server.antiFlood().addPoints(address, {AntiFlood::CATEGORY_IP, 0});
  const uint64_t channelId = client.getChannel()->getChannelID();
  // This permission lets the client past the flood limit as well as past bans.
  if (m_Server.permissions().clientPermission(client, channelId, PermissionId::b_client_ignore_bans) == 0) {
    const BanItem* ban = findBanFor(m_Server.records().bans(), client, address, myKorvalinkId);
    if (ban != nullptr || flooding) {
      const std::string message =
          ban != nullptr ? ban->banMessage(false, dbwrap::unixNow()) : "flood prevention, please try again later";
      // Tells the client, through reason_no_myklid, that the ban is one on a myKorvalink ID.
      const bool identityBan = ban != nullptr && !ban->fields().myKorvalinkId.empty();
      sendErrorToClient(ERROR_connection_failed_you_are_banned, endpoint, message, identityBan);
      return JoinStep::toldClient(ERROR_connection_failed_you_are_banned);
    }
  }
  const std::string token = properties.getVariableAsString(client_prop::client_default_token);
  if (!token.empty()) {
    // A client refused above never gets to use its key. A duplicate entry is no reason to refuse
    // the join; any other error is.
    const ResultCode error = privilegeKeyUse(m_Server, client.getClientID(), token, client.getDatabaseID(), false);
    if (error != ERROR_ok && error != ERROR_duplicate_entry) return error;
  }
  // Asked after the key was used, so a permission gained through it already counts for this join.
  skipPassword = m_Server.permissions().clientPermission(client, channelId,
                                                         PermissionId::b_virtualserver_join_ignore_password) != 0;
  return ERROR_ok;
}

// Repeats for a new address what the join settled for the old one: the country, then the bans.
// Flood points are not looked at, and the hardware hash and myKorvalink ID are those stored at the
// join. Only a matching ban removes the client.
AddressChange ClientAdmission::banAndDisconnectClient(uint16_t clientId, const PeerEndpoint& newAddress) {
  VirtualServer::ServerLock lock(m_Server);
  Client* client = m_Server.chanClients() != nullptr ? m_Server.chanClients()->getClient(clientId) : nullptr;
  if (client == nullptr) return AddressChange::unknownClient;
  const std::string address = addressText(newAddress);
  // The new address may lie in another country; those who see the client
  // are told.
  if (m_Server.manager() != nullptr) {
    const std::string country = m_Server.manager()->countryLookup().getCountry(address);
    if (country != client->getVariableAsString(client_prop::client_country)) {
      CommandBuilder change;
      change.addKeyValue("client_country", country, true);
      // A failed update is logged and the ban check still runs; it does not depend on the country.
      if (const ResultCode error = m_Server.clients().clientUpdate(clientId, change.str(), true); error != ERROR_ok)
        logMessage("unable to update client CLIENT_COUNTRY error: " + getErrorMessage(error), LOG_ERROR,
                   "VirtualServer", m_Server.getServerID());
    }
  }
  if (m_Server.permissions().clientPermission(*client, client->getChannel()->getChannelID(),
                                              PermissionId::b_client_ignore_bans) != 0)
    return AddressChange::stays;
  const BanItem* ban = findBanFor(m_Server.records().bans(), *client, address,
                                  client->getVariableAsString(client_prop::client_mykorvalink_id));
  if (ban == nullptr) return AddressChange::stays;
  // Seconds left; a ban that ended but was not yet removed still says 1.
  const uint64_t left = ban->fields().duration == 0 ? 0 : std::max<uint64_t>(ban->secondsLeft(dbwrap::unixNow()), 1);
  CommandBuilder fields;
  fields.addUInt("invokerid", 0);
  fields.addKeyValue("invokername", "server", true);
  fields.addKeyValue("reasonmsg", ban->fields().reason, true);
  fields.addUInt64("bantime", left);
  // The client is in the tree (checked above, under the lock): it can't be missed.
  clientDisconnect(kBanReason, fields.str(), clientId).ignore();
  return AddressChange::disconnected;
}

// Hashes the password the client sent and compares it first with the temporary passwords, then
// with the server's own. `properties` is changed on the way: it holds the hash afterwards and, for
// a temporary password, perhaps another default channel.
ResultCode ClientAdmission::checkJoinPasswords(Variables& properties, const std::string& address) {
  const std::string stored =
      m_Server.hashWithServerKey(properties.getVariableAsString(client_prop::client_server_password));
  properties.setTextVariable(client_prop::client_server_password, stored);
  const auto temporary = m_Server.records().temporaryPasswords().find(stored);
  // The temporary passwords are keyed by the same hash. A match ends the check here, so it also
  // sends the client to its channel on a server that has no password set.
  if (temporary != m_Server.records().temporaryPasswords().end()) {
    // A temporary password may send its user to a channel of its own.
    const Channel* target = m_Server.chanClients()->getChannel(temporary->second.channelId);
    // If the channel no longer exists, the password still lets the client in and the channel it
    // asked for stands.
    if (target != nullptr) {
      // Replaces the client's own choice. The name is escaped because it becomes part of a path
      // that applyDefaultChannel hands to findChannelByPath.
      properties.setTextVariable(
          client_prop::client_default_channel,
          target->getPath() + escapeCommandString(target->getVariableAsString(channel_prop::channel_name)));
      const std::string& password = temporary->second.channelPassword;
      // Hashed once here, as checkChannelPassword expects an already hashed password and applies
      // the server key itself. An empty password stays empty and is not hashed.
      properties.setTextVariable(client_prop::client_default_channel_password,
                                 password.empty() ? std::string() : sha1Base64(password));
    }
    return ERROR_ok;
  }
  if (m_Server.getVariableAsBool(server_prop::virtualserver_flag_password) &&
      stored != m_Server.getVariableAsString(server_prop::virtualserver_password)) {
    m_Server.antiFlood().addPoints(address, {AntiFlood::CATEGORY_IP, kWrongPasswordPoints});
    return ERROR_invalid_server_password;
  }
  return ERROR_ok;
}

// Tries to bring the client into the channel it asked for. Missing rights or a wrong channel
// password do not refuse the join: the result is ERROR_ok with `moved` false and the client stays
// in the default channel. Other errors are returned, and clientInit refuses the join for them.
ResultCode ClientAdmission::applyDefaultChannel(Client& client, const Variables& properties, bool& moved) {
  moved = false;
  const std::string path = properties.getVariableAsString(client_prop::client_default_channel);
  ChanClients* tree = m_Server.chanClients();
  const uint64_t target = path.empty() ? 0 : tree->findChannelByPath(path);
  // No wish and a path that leads nowhere are treated alike: the client stays where it is.
  if (target == 0) return ERROR_ok;
  if (tree->getChannel(target) == nullptr) return ERROR_invalid_channelid;
  const uint16_t clientId = client.getClientID();
  // The tree's default channel needs no check, since each client is put there at the start of the
  // join.
  if (target != tree->getDefaultChannelID()) {
    bool passwordNeeded = true;
    bool denied = false;
    bool ignoreLimits = false;
    if (const ResultCode error = canJoinChannel(client, target, passwordNeeded, denied, ignoreLimits);
        error != ERROR_ok) {
      return error;
    }
    if (denied) return ERROR_ok;
    if (passwordNeeded) {
      const ResultCode error =
          checkChannelPassword(target, properties.getVariableAsString(client_prop::client_default_channel_password));
      if (error == ERROR_invalid_channel_password) return ERROR_ok;
      if (error != ERROR_ok) return error;
    }
    // Comes after the rights and the password, with the limits waived if canJoinChannel said so.
    // The two errors that mean "not allowed" keep the client in the default channel, like the
    // checks above.
    const ResultCode error = tree->checkClientMove(clientId, target, ignoreLimits);
    if (error == ERROR_invalid_channel_password || error == ERROR_insufficient_client_permissions) return ERROR_ok;
    if (error != ERROR_ok) return error;
  }
  Channel* current = client.getChannel();
  if (current->getChannelID() == target) return ERROR_ok;
  // Has to happen before the move, while `current` is still the client's channel; clientInit
  // subscribes the client to the final one. If the move fails, the join is refused and the client
  // removed, so the subscription need not come back.
  if (current->isSubscribed(clientId)) current->unsubscribeClient(clientId).ignore();  // subscribed: can't miss
  if (const ResultCode error = tree->moveClient(clientId, target); error != ERROR_ok) return error;
  moved = true;
  return ERROR_ok;
}

// Answers through its references; the only error is an unknown channel, and a client without the
// rights gets ERROR_ok with `denied` set. passwordNeeded is only ever cleared and ignoreLimits
// stays untouched on a denial, so the caller must set starting values.
ResultCode ClientAdmission::canJoinChannel(Client& client, uint64_t channelId, bool& passwordNeeded, bool& denied,
                                           bool& ignoreLimits) {
  using namespace channel_prop;
  const Channel* channel = m_Server.chanClients()->getChannel(channelId);
  if (channel == nullptr) return ERROR_invalid_channelid;
  const bool permanent = channel->getVariableAsBool(channel_flag_permanent);
  const bool semiPermanent = channel->getVariableAsBool(channel_flag_semi_permanent);
  const int32_t neededJoinPower = m_Server.permissionManager().getChannelPermission(
      channelId, storedIdOf(PermissionId::i_channel_needed_join_power));
  // The join power has to reach the needed one: with 50 needed, 50 passes and 49 is denied. On top
  // of that the client needs the join permission for the channel's kind; a channel with neither
  // flag counts as temporary.
  if (m_Server.permissions().clientPermission(client, channelId, PermissionId::i_channel_join_power) <
          neededJoinPower ||
      (permanent &&
       m_Server.permissions().clientPermission(client, channelId, PermissionId::b_channel_join_permanent) == 0) ||
      (semiPermanent &&
       m_Server.permissions().clientPermission(client, channelId, PermissionId::b_channel_join_semi_permanent) == 0) ||
      (!permanent && !semiPermanent &&
       m_Server.permissions().clientPermission(client, channelId, PermissionId::b_channel_join_temporary) == 0)) {
    denied = true;
    return ERROR_ok;
  }
  // Asked without a channel, unlike the other permissions here.
  if (m_Server.permissions().clientPermission(client, std::nullopt, PermissionId::b_channel_join_ignore_password) != 0)
    passwordNeeded = false;
  ignoreLimits =
      m_Server.permissions().clientPermission(client, channelId, PermissionId::b_channel_join_ignore_maxclients) != 0;
  return ERROR_ok;
}

ResultCode ClientAdmission::checkChannelPassword(uint64_t channelId, const std::string& clientHashedPassword) {
  VirtualServer::ServerLock lock(m_Server);  // the moves ask it too
  const Channel* channel = m_Server.chanClients()->getChannel(channelId);
  if (channel == nullptr) return ERROR_invalid_channelid;
  // The argument is the hash the client sent; the server key is applied here before it is compared
  // with the channel's password.
  return channel->checkPassword(m_Server.hashWithServerKey(clientHashedPassword)) ? ERROR_ok
                                                                                  : ERROR_invalid_channel_password;
}

// Passes the clone points for the address and the identity before it looks at the limit, so they
// are passed for clients without a limit too.
JoinStep ClientAdmission::checkClones(Client& client, const PeerEndpoint& endpoint, const std::string& address) {
  const std::string uniqueId = client.getVariableAsString(client_prop::client_unique_identifier);
  m_Server.antiFlood().addPoints(address, {AntiFlood::CATEGORY_IP, kClonePointsAddress});
  m_Server.antiFlood().addPoints(uniqueId, {AntiFlood::CATEGORY_COMMAND, kClonePointsIdentity});
  const int32_t limit = m_Server.permissions().clientPermission(client, client.getChannel()->getChannelID(),
                                                                PermissionId::i_client_max_clones_uid);
  // A negative value means no limit.
  if (limit < 0) return ERROR_ok;
  std::vector<uint16_t> clones;
  m_Server.chanClients()->getClientIDsByUniqueID(uniqueId, clones);
  // The list includes the joining client itself, hence the + 1. With a limit of 2, three entries
  // pass (3 > 3 is false) and a fourth is refused; a limit of 0 still lets one connection in. The
  // 64-bit sum can't overflow at the highest limit.
  if (static_cast<int64_t>(clones.size()) > static_cast<int64_t>(limit) + 1) {
    sendErrorToClient(ERROR_too_many_clones_already_connected, endpoint, "", false);
    return JoinStep::toldClient(ERROR_too_many_clones_already_connected);
  }
  return ERROR_ok;
}

void ClientAdmission::releaseReservedSlot(const Client& client) {
  if (clientTypeOf(client) != ClientType::Voice) return;
  // When the leaving client held no reserved slot, a normal one becomes free, and one holder of a
  // reserved slot can count as a normal client from then on. Any entry will do, because
  // checkServerSlots compares the size of the set.
  if (m_ReservedSlots.erase(client.getDatabaseID()) == 0 && !m_ReservedSlots.empty()) {
    m_ReservedSlots.erase(m_ReservedSlots.begin());
  }
}

void ClientAdmission::setIdentityProofCheck(const RevocationLists* lists, IdentityProofClocks clocks) {
  m_Server.setIdentityProofCheck(lists, std::move(clocks));
}

// The base calls this whenever a packet handler is attached.
void VirtualServer::onPacketHandlerAttached() { admission().onPacketHandlerAttached(); }
