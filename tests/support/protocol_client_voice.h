#pragma once
// What a test needs on top of ProtocolClient to log in and talk: a signed
// clientinit (version signature under a test version key, identity level
// offset), VOICE and VOICE_WHISPER packets, the voice packets the server
// forwards, and a silent mode that stops answering pings and commands.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/packet/packet_types.h"
#include "common/text/command_builder.h"
#include "crypto/ed25519.h"
#include "support/protocol_client.h"

namespace protocol_test {

// A version key pair the server under test is given.
struct VersionKey {
  ed25519::Public_Key_t publicKey{};
  ed25519::Private_Key_t privateKey{};

  static VersionKey make() {
    VersionKey key;
    ed25519CreateKeyPair(key.publicKey, key.privateKey);
    return key;
  }
  std::string sign(const std::string& platform, const std::string& version) const {
    const std::string text = platform + version;
    ed25519::Signature_t signature{};
    ed25519Sign(signature, reinterpret_cast<const uint8_t*>(text.data()), text.size(), publicKey, privateKey);
    return cryptBase64Encode(signature.data(), signature.size());
  }
};

inline constexpr const char* kTestPlatform = "Linux";
inline constexpr const char* kTestVersion = "3.6.2 [Build: 1700000000]";

// The lowest client_key_offset that gives `identity` the security level.
inline uint64_t findKeyOffset(const std::string& identity, uint32_t level) {
  uint64_t offset = 0;
  while (!checkIdentitySecurityLevel(identity, offset, level)) ++offset;
  return offset;
}

// The fields of clientinit; a test changes what it needs before sending.
struct ClientInitFields {
  std::string nickname = "tester";  // empty: not sent
  std::string platform = kTestPlatform;
  std::string version = kTestVersion;
  std::string signature;              // empty: signed with the version key
  std::optional<uint64_t> keyOffset;  // none: the offset for level 8
  std::string serverPassword;         // client-hashed form when not empty
  std::string token;                  // client_default_token when not empty
  std::string extra;                  // appended as is
  // More text appended after the handshake, made from the connection (an
  // identity proof signs the connection's keys).
  std::function<std::string(ProtocolClient&)> afterHandshake;
};

inline std::string clientInitText(const ProtocolClient& client, const VersionKey& key, ClientInitFields fields) {
  CommandBuilder c("clientinit");
  if (!fields.nickname.empty()) c.addKeyValue("client_nickname", fields.nickname, true);
  c.addKeyValue("client_version", fields.version, true);
  c.addKeyValue("client_platform", fields.platform, true);
  c.addKeyValue("client_version_sign",
                fields.signature.empty() ? key.sign(fields.platform, fields.version) : fields.signature, true);
  c.addKeyValue("client_input_hardware", "1", true);
  c.addKeyValue("client_output_hardware", "1", true);
  c.addUInt64("client_key_offset", fields.keyOffset.value_or(findKeyOffset(client.identityText(), 8)));
  if (!fields.serverPassword.empty()) c.addKeyValue("client_server_password", fields.serverPassword, true);
  if (!fields.token.empty()) c.addKeyValue("client_default_token", fields.token, true);
  std::string text = c.str();
  if (!fields.extra.empty()) text += " " + fields.extra;
  return text;
}

// Handshake and clientinit; the first answer to clientinit (initserver or
// error), or empty when none came. After initserver the client knows its id.
inline std::string joinServer(ProtocolClient& client, const VersionKey& key, const ClientInitFields& fields,
                              int timeoutMs = 10000) {
  // On a loaded machine an answer of the puzzle steps may come later than
  // the client waits: such a try starts again from a fresh port. (Right
  // after start-up, wait for the voice port's own "listening on" line: a
  // datagram sent before it is lost.)
  bool shaken = false;
  for (int attempt = 0; attempt < 3 && !shaken; ++attempt) {
    if (attempt > 0) client.changePort();
    shaken = client.handshake();
  }
  if (!shaken) return "";
  ClientInitFields sent = fields;
  if (fields.afterHandshake) sent.extra += " " + fields.afterHandshake(client);
  client.sendCommand(clientInitText(client, key, sent));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto init = client.waitForCommand("initserver", 100)) {
      ParameterParser p;
      p.parseString(*init);
      client.setClientId(static_cast<uint16_t>(p.getInt32Once("aclid")));
      return *init;
    }
    if (auto error = client.waitForCommand("error", 100)) return *error;
  }
  return "";
}

// A voice packet the server forwarded, as the receiver reads it.
struct ForwardedVoice {
  uint16_t voicePacketId = 0;
  uint16_t talkerId = 0;
  uint8_t codec = 0;
  std::vector<uint8_t> data;
  uint8_t type = 0;
};

class VoiceClient {
 public:
  explicit VoiceClient(ProtocolClient& client) : m_Client(client) {}

  // VOICE: voice packet id, codec, data.
  void sendVoice(uint16_t voicePacketId, uint8_t codec, const std::string& data) {
    std::string payload = idCodec(voicePacketId, codec) + data;
    m_Client.sendRaw(m_Client.buildPacket(VOICE, m_NextVoiceId++, 0, payload));
  }
  // VOICE with encoded bytes (support/voice_encoders.h); empty data ends a
  // talk burst.
  void sendVoice(uint16_t voicePacketId, uint8_t codec, const std::vector<uint8_t>& data) {
    sendVoice(voicePacketId, codec, std::string(data.begin(), data.end()));
  }
  // New-style whisper: one target of a type, a mode and an id.
  void sendWhisper(uint16_t voicePacketId, uint8_t codec, uint8_t type, uint8_t mode, uint64_t targetId,
                   const std::string& data) {
    std::string payload = idCodec(voicePacketId, codec);
    payload += static_cast<char>(type);
    payload += static_cast<char>(mode);
    for (int shift = 56; shift >= 0; shift -= 8) payload += static_cast<char>((targetId >> shift) & 0xff);
    payload += data;
    m_Client.sendRaw(m_Client.buildPacket(VOICE_WHISPER, m_NextWhisperId++, kFlagNewWhisper, payload));
  }
  // Old-style whisper: channel ids and client ids.
  void sendWhisperList(uint16_t voicePacketId, uint8_t codec, const std::vector<uint64_t>& channels,
                       const std::vector<uint16_t>& clients, const std::string& data) {
    std::string payload = idCodec(voicePacketId, codec);
    payload += static_cast<char>(channels.size());
    payload += static_cast<char>(clients.size());
    for (uint64_t id : channels)
      for (int shift = 56; shift >= 0; shift -= 8) payload += static_cast<char>((id >> shift) & 0xff);
    for (uint16_t id : clients) {
      payload += static_cast<char>(id >> 8);
      payload += static_cast<char>(id & 0xff);
    }
    payload += data;
    m_Client.sendRaw(m_Client.buildPacket(VOICE_WHISPER, m_NextWhisperId++, 0, payload));
  }

  // Voice and whisper packets opened so far (reads for `timeoutMs` first).
  std::vector<ForwardedVoice> forwarded(int timeoutMs = 300) {
    m_Client.pump(timeoutMs);
    std::vector<ForwardedVoice> out;
    for (const ServerPacket& p : m_Client.received()) {
      if ((p.type != VOICE && p.type != VOICE_WHISPER) || p.payload.size() < 5) continue;
      ForwardedVoice v;
      v.type = p.type;
      v.voicePacketId = static_cast<uint16_t>(p.payload[0] << 8 | p.payload[1]);
      v.talkerId = static_cast<uint16_t>(p.payload[2] << 8 | p.payload[3]);
      v.codec = p.payload[4];
      v.data.assign(p.payload.begin() + 5, p.payload.end());
      out.push_back(std::move(v));
    }
    return out;
  }

  // Silent: pings, commands and acknowledgements go unanswered, as from a
  // client that vanished without a word.
  void goSilent() {
    m_Client.withholdAcks = true;
    m_Client.withholdPongs = true;
  }

 private:
  static std::string idCodec(uint16_t voicePacketId, uint8_t codec) {
    std::string s;
    s += static_cast<char>(voicePacketId >> 8);
    s += static_cast<char>(voicePacketId & 0xff);
    s += static_cast<char>(codec);
    return s;
  }

  ProtocolClient& m_Client;
  uint16_t m_NextVoiceId = 0;
  uint16_t m_NextWhisperId = 0;
};

}  // namespace protocol_test
