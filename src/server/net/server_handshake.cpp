// The handshake of Server_Packet_Handler: the stateless INIT1 steps (cookie,
// then puzzle), the connection made by step 4 with clientinitiv answered by
// initivexpand2, and clientek, which completes the key agreement.

#include <tomcrypt.h>

#include <chrono>
#include <cstring>
#include <string>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/number_conversions.h"
#include "common/text/parameter_parser.h"
#include "crypto/native_base64.h"
#include "log/log.h"
#include "server/net/server_packet_handler.h"

namespace {
constexpr size_t kAlphaSize = 10;
// Together with alpha this fills the 64-byte shared IV: bytes 0 to 9 come from the client, bytes
// 10 to 63 from the server.
constexpr size_t kBetaSize = 54;
// The step's data follows the step byte of an INIT1 packet.
constexpr uint32_t kInitDataOffset = kInitStepOffset + 1;
// Step 0 carries the client's value after 4 bytes of its own; the cookie
// made over it holds it (low byte first) in its last 4 bytes.
constexpr uint32_t kStep0ValueOffset = kInitDataOffset + 4;
// The cookie has 20 bytes, so the client's value sits in bytes 16 to 19.
constexpr uint32_t kCookieValueOffset = kCookieSize - 4;
// Step 4: the puzzle answer, then the clientinitiv command.
constexpr uint32_t kStep4CommandOffset = kInitDataOffset + PacketLimiter::kPuzzleAnswerSize;
// 14 bytes of step data would not move these numbers: the data starts at 18, the answer takes 296
// bytes, and the command follows at 314.
static_assert(kInitDataOffset == 18 && kStep4CommandOffset == 314, "the INIT1 layout clients send");

// What clientinitiv leaves for clientek.
struct PendingHandshake {
  // Kept because the client signs it together with its ek; the check needs the very bytes that
  // were sent.
  std::array<uint8_t, kBetaSize> beta{};
  // Shared ownership holds on to the credential that was announced to this client, so the key
  // agreement uses its private part even if the server has another one by then.
  std::shared_ptr<const HandshakeCredential> credential;
  // Needed twice: to check the client's signature and, at the end, to set up the connection's
  // encryption.
  std::string clientKeyText;
};

uint32_t readBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The client's signature over ek and beta, checked with its identity key.
bool verifyClientEkProof(const Cryptlib& cryptoContext, const PendingHandshake& record, const ed25519::Public_Key_t& ek,
                         const std::string& proofText) {
  const std::vector<uint8_t> keyBytes =
      nativeBase64DecodeBytes(record.clientKeyText.data(), record.clientKeyText.size());
  if (keyBytes.empty()) return false;
  ecc_key clientKey;
  if (ecc_import(keyBytes.data(), static_cast<unsigned long>(keyBytes.size()), &clientKey) != CRYPT_OK) return false;
  const std::vector<uint8_t> proof = nativeBase64DecodeBytes(proofText.data(), proofText.size());
  // 86 bytes: the 32 of ek, then the 54 of beta. The order has to match what the client signed, or
  // the digest differs.
  std::array<uint8_t, 32 + kBetaSize> signedBytes;
  std::memcpy(signedBytes.data(), ek.data(), ek.size());
  std::memcpy(signedBytes.data() + ek.size(), record.beta.data(), record.beta.size());
  const std::array<uint8_t, 32> digest = hashClientEkProof(cryptoContext, signedBytes.data(), signedBytes.size());
  int valid = 0;
  const int err = ecc_verify_hash(proof.data(), static_cast<unsigned long>(proof.size()), digest.data(), digest.size(),
                                  &valid, &clientKey);
  ecc_free(&clientKey);
  // Both tests are needed: ecc_verify_hash returns CRYPT_OK for a well-formed signature that does
  // not match and reports the mismatch only through valid.
  return err == CRYPT_OK && valid == 1;
}
}  // namespace

void Server_Packet_Handler::answerInit(const IncomingPacket& packet, uint8_t step, const uint8_t* data,
                                       uint32_t length) {
  auto answer = std::make_unique<OutgoingINITPacket>(packet.getPeer(), packet.getSocketId(), step, data, length);
  // Passes on the local address the request arrived at as the source of the answer, which matters
  // on a host with several addresses.
  answer->setSourceAddress(packet.getLocalInfo());
  sendToEndpoint(std::move(answer), packet.getSocketData(), packet.getPeer());
}

void Server_Packet_Handler::answerWithPuzzle(const IncomingPacket& packet, uint8_t step) {
  // Over the limit, or without a puzzle, the client gets no answer at all. The limit is tested
  // first so that a refused request costs no puzzle.
  if (!m_pPacketLimiter->allowPuzzleRequest(packet.getPeer())) return;
  uint8_t puzzle[PacketLimiter::kPuzzleReplySize];
  if (!m_pPacketLimiter->makePuzzle(puzzle, packet.getPeer())) return;
  answerInit(packet, step, puzzle, sizeof puzzle);
}

void Server_Packet_Handler::onInitPacket(const IncomingPacket& packet) {
  const uint8_t* data = packet.data();
  const uint8_t step = data[kInitStepOffset];
  const uint32_t build = readBE32(data + kInitBuildOffset);
  // Build 1 is exempt from the age test. The sum is made in 64 bits because a large build number
  // would wrap round in 32 and look old.
  if (build != 1 && uint64_t{build} + kBuildEpoch < kOldestBuild) {
    // An outdated client is told so only on its first step; its later steps are dropped in
    // silence.
    if (step != 0) return;
    uint8_t outdated[4];
    writeBE32(outdated, ERROR_client_version_outdated_please_update);
    auto answer = std::make_unique<OutgoingINITPacket>(packet.getPeer(), packet.getSocketId(), 1, outdated, 4);
    answer->setFlag(kFlagCompressed);  // marks the answer as a refusal
    sendToEndpoint(std::move(answer), packet.getSocketData(), packet.getPeer());
    return;
  }
  switch (step) {
    case 0:
      handleInitStep0(packet);
      return;
    case 2:
      handleInitStep2(packet);
      return;
    case 4:
      handleInitStep4(packet);
      return;
    // Odd steps are the server's own answers (1, 3 and 5), so a client sending one is ignored.
    default:
      return;
  }
}

void Server_Packet_Handler::handleInitStep0(const IncomingPacket& packet) {
  const uint8_t* data = packet.data();
  // The client value is read big-endian; the cookie keeps it low byte first.
  const uint8_t* v = data + kStep0ValueOffset;
  // Received bytes 01 02 03 04 go into the cookie as 04 03 02 01.
  const uint8_t value[4] = {v[3], v[2], v[1], v[0]};
  uint8_t cookie[kCookieSize];
  CookieKeyRing& ring = m_pPacketLimiter->keyRing();
  // Nothing is stored for the client: the cookie is computed from its endpoint and value, and step
  // 2 can compute it again from what comes back.
  if (ring.seal(ring.currentSlot(), packet.getPeer().data(), value, nullptr, nullptr, 0, cookie, nullptr,
                kMakeCookie) != 0) {
    return;
  }
  answerInit(packet, 1, cookie, sizeof cookie);
}

void Server_Packet_Handler::handleInitStep2(const IncomingPacket& packet) {
  const uint8_t* echoed = packet.data() + kInitDataOffset;
  uint8_t cookie[kCookieSize];
  // The low bits of the cookie's first byte name the key slot it was made with.
  const int slot = echoed[0] & (kCookieSlots - 1);
  // The value is taken from the echoed cookie itself, and a cookie is made anew with the named
  // slot and this peer. All 20 bytes must agree, so an echo from another endpoint or one made
  // under another key fails.
  if (m_pPacketLimiter->keyRing().seal(slot, packet.getPeer().data(), echoed + kCookieValueOffset, nullptr, nullptr, 0,
                                       cookie, nullptr, kMakeCookie) != 0 ||
      std::memcmp(cookie, echoed, kCookieSize) != 0) {
    return;
  }
  answerWithPuzzle(packet, 3);
}

void Server_Packet_Handler::handleInitStep4(const IncomingPacket& packet) {
  const PeerEndpoint& peer = packet.getPeer();
  const int answer = m_pPacketLimiter->checkPuzzleAnswer(packet.data() + kInitDataOffset, peer);
  if (answer == PacketLimiter::ANSWER_REJECTED) return;
  // The answer was genuine but too easy for the present level, so the client gets a new puzzle as
  // step 5 instead of step 3.
  if (answer == PacketLimiter::ANSWER_LEVEL_TOO_LOW) {
    answerWithPuzzle(packet, 5);
    return;
  }
  ParameterParser command;
  command.parse(reinterpret_cast<const char*>(packet.data()) + kStep4CommandOffset,
                packet.getPacketSize() - kStep4CommandOffset);
  // Index 0 is the command word itself and counts as one of the four.
  if (command.getParamCount() < 4 || unescapeCommandString(command.getNameAt(0)) != "clientinitiv") return;
  uint32_t cursor = 0;
  const int ot = command.findParam("ot", cursor);
  if (ot == ParameterParser::kNotFound) return;
  std::error_code ec;
  // Only the value 1 is accepted; text that is not a number sets ec and is refused as well.
  if (strings::to_uint32(command.getRawValueAt(static_cast<uint32_t>(ot)), ec) != 1 || ec) return;

  // Comes before the checks below, so an attempt they refuse still counts towards the protection
  // level, and the same answer sent again is rejected for the next few seconds.
  m_pPacketLimiter->registerNewConnection(peer);
  if (!m_pPendingLimiter->mayAcceptConnection(peer, packet.getSocketId(), m_ServerID)) return;
  std::shared_ptr<Connection> connection = createConnection(packet);
  // Null means this endpoint already has a connection. Returning here leaves that one alone, while
  // a failure on the next line removes the one just made.
  if (!connection) return;
  if (handleClientInitIv(connection, command) != ERROR_ok) removeConnectionByEndpoint(peer);
}

std::shared_ptr<Connection> Server_Packet_Handler::createConnection(const IncomingPacket& packet) {
  const PeerEndpoint& peer = packet.getPeer();
  // Held from the lookup to the insertion, so two receive threads with the same step 4 packet
  // cannot both make a connection; the second one finds the entry and gets null.
  LockGuard lock(m_EndpointConnectionsLock);
  if (m_EndpointConnections.count(peer) != 0) return nullptr;
  auto connection = std::make_shared<Connection>(packet.getSocketId(), packet.getSocketData(), peer, clock());
  {
    // The connection's lock is taken inside the endpoint lock; code that needs both has to keep
    // this order, or two threads could block each other.
    ConnectionLock connectionLock(*connection);
    // The clientinitiv inside step 4 counts as command 0; clientek is 1.
    connection->setLastProcessedCommandId(COMMAND, 0);
    if (packet.getLocalInfo()) connection->setLocalPacketInfo(*packet.getLocalInfo());
  }
  m_EndpointConnections.emplace(peer, connection);
  m_pPendingLimiter->addPendingConnection(peer);
  return connection;
}

ResultCode Server_Packet_Handler::handleClientInitIv(const std::shared_ptr<Connection>& connection,
                                                     ParameterParser& command) {
  if (!command.hasParameter("alpha") || !command.hasParameter("omega")) return ERROR_parameter_not_found;
  const std::string alphaText = command.getStringOnce("alpha");
  uint8_t alpha[kAlphaSize];
  int decodeError = 0;
  const size_t alphaLength = cryptBase64Decode(alphaText.data(), alphaText.size(), alpha, sizeof alpha, &decodeError);
  // The length must be exact: 10 bytes are 16 base64 characters, and a shorter alpha would leave
  // part of the shared IV unset.
  if (decodeError != 0 || alphaLength != kAlphaSize) return ERROR_invalid_parameter;
  // Only a fresh connection may pass. A second clientinitiv would replace the IV parts and the
  // beta that the client has already been sent.
  if (connection->getHandshakeStep() != 0) {
    logMessage("please do not hack me", LOG_DEVELOP, "", 0);
    return ERROR_connection_lost;
  }
  connection->setCryptoMode(ConnectionCrypto::kCryptoModeNew);
  connection->setSharedIVPart(alpha, 0, kAlphaSize);

  PendingHandshake record;
  getThreadRandomNumber(m_RandomSlot).getBytes(record.beta.data(), record.beta.size());
  connection->setSharedIVPart(record.beta.data(), kAlphaSize, kBetaSize);
  if (!m_Credential || !m_pServerKeys) return ERROR_connection_lost;
  record.credential = m_Credential;
  record.clientKeyText = command.getStringOnce("omega");
  const std::string betaText = cryptBase64Encode(record.beta.data(), record.beta.size());
  // The connection keeps the record without knowing its type, which is private to this file;
  // handleClientEk casts it back. The beta text is made before this line because the record is
  // moved away here.
  connection->setPendingHandshake(std::move(record));
  if (m_Credential->proofText().empty()) return ERROR_connection_lost;

  std::string handshakeText;
  {
    SharedLock lock(m_HandshakeTextLock);
    // Copied so that the lock is not held while the reply is built and sent.
    handshakeText = m_HandshakeText;
  }
  CommandBuilder reply("initivexpand2");
  reply.addKeyValue("l", m_Credential->publicPointText(), true);
  reply.addKeyValue("beta", betaText, true);
  reply.addKeyValue("omega", m_pServerKeys->publicKeyText(), true);
  reply.addUInt("ot", 1);
  reply.addKeyValue("proof", m_Credential->proofText(), true);
  reply.addKeyValue("tvd", handshakeText, true);
  reply.addUInt64("time", static_cast<uint64_t>(clock().wallSeconds()));
  // Set before the reply leaves, because the client's next command may reach another receive
  // thread as soon as it is out.
  connection->setHandshakeStep(1);

  std::unique_ptr<OutgoingCommandPacket> packet =
      OutgoingCommandPacket::createForEndpoint(reply.str(), connection->getPeerAddress());
  // The connection has no client ID yet, hence the 0.
  sendToConnection(0, connection, std::move(packet), COMMAND, kSendNewPacket);
  return ERROR_ok;
}

ResultCode Server_Packet_Handler::handleClientEk(const std::shared_ptr<Connection>& connection,
                                                 ParameterParser& command, uint16_t packetId, int32_t generation) {
  // Tested before the record is taken, so a clientek without these parameters leaves the pending
  // handshake in place.
  if (!command.hasParameter("ek") || !command.hasParameter("proof")) return ERROR_parameter_not_found;
  const std::any taken = connection->takePendingHandshake();
  // The cast gives null when nothing is pending, for example if clientek comes without a
  // clientinitiv before it. The record points into taken, which must live as long as the record is
  // used.
  const auto* record = std::any_cast<PendingHandshake>(&taken);
  if (record == nullptr || !m_CryptoContext) return ERROR_connection_lost;

  // The base64 decoders and the hasher report bad input by exceptions.
  ed25519::Shared_Secret_t secret{};
  try {
    const std::string ekText = command.getStringOnce("ek");
    ed25519::Public_Key_t ek{};
    // Larger than a key on purpose: a text that decodes to 33 bytes shows its real length and is
    // refused, instead of being cut to 32.
    uint8_t ekBuffer[64];
    if (nativeBase64Decode(ekText.data(), ekText.size(), ekBuffer, sizeof ekBuffer) != ek.size()) {
      return ERROR_connection_lost;
    }
    std::memcpy(ek.data(), ekBuffer, ek.size());
    // The proof comes before the key agreement, so a secret is derived only from an ek signed with
    // the identity key given in clientinitiv.
    if (!verifyClientEkProof(*m_CryptoContext, *record, ek, command.getStringOnce("proof"))) {
      return ERROR_connection_lost;
    }
    if (ed25519SharedSecret(secret, ek, record->credential->privateScalar()) != 0) return ERROR_connection_lost;
  } catch (const std::exception&) {
    return ERROR_connection_lost;
  }
  // From here on nothing is refused: the connection is changed only after all checks have passed.
  // The number and generation of the clientek packet are recorded before the keys are set.
  connection->setKeySwitchPacket(packetId, generation);
  connection->initCrypto(secret.data(), record->clientKeyText);
  connection->setHandshakeStep(2);
  return ERROR_ok;
}
