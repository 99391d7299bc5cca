#pragma once
// A voice-protocol client for tests, built on the project's own packet,
// crypto and compression code: the INIT1 steps (libtommath solves the
// puzzle), clientinitiv / initivexpand2 / clientek, commands in order with
// their fragments joined, automatic ACKs and PONGs. Knobs let a test
// withhold ACKs or PONGs, move to another source port, or build any packet
// by hand.
//
// Needs registered tomcrypt ("rijndael", "sha1", "sha256", "yarrow") and the
// process crypto start (Ed25519 random source). Runs on the test's thread:
// nothing happens between calls; pump() reads what has arrived.

#include <poll.h>
#include <sys/socket.h>
#include <tomcrypt.h>
#include <tommath.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/crypt/common_crypt_functions.h"
#include "common/crypt/key_manager.h"
#include "common/crypt/randomnumber.h"
#include "common/encryption/connection_crypto.h"
#include "common/encryption/eax.h"
#include "common/packet/packet_types.h"
#include "common/packet/lz_block.h"
#include "common/text/command_builder.h"
#include "common/text/command_escape.h"
#include "common/text/parameter_parser.h"
#include "crypto/ed25519.h"
#include "crypto/hasher.h"
#include "support/test_patience.h"
#include "support/traffic_recorder.h"

namespace protocol_test {

inline constexpr size_t kPuzzleSize = 232;
inline constexpr size_t kAnswerSize = 296;

inline uint32_t readBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// y = x^(2^L) mod n from a puzzle reply; gives the 296-byte answer.
inline std::vector<uint8_t> solvePuzzle(const uint8_t* puzzle) {
  mp_int x, n;
  if (mp_init_multi(&x, &n, nullptr) != MP_OKAY) return {};
  std::vector<uint8_t> answer(kAnswerSize, 0);
  std::memcpy(answer.data(), puzzle, kPuzzleSize);
  bool ok = mp_from_ubin(&x, puzzle, 64) == MP_OKAY && mp_from_ubin(&n, puzzle + 64, 64) == MP_OKAY;
  const uint32_t L = readBE32(puzzle + 128);
  for (uint32_t i = 0; ok && i < L; ++i) ok = mp_sqrmod(&x, &n, &x) == MP_OKAY;
  const size_t size = mp_ubin_size(&x);
  size_t written = 0;
  ok = ok && size <= 64 && mp_to_ubin(&x, answer.data() + kPuzzleSize + (64 - size), size, &written) == MP_OKAY;
  mp_clear_multi(&x, &n, nullptr);
  if (!ok) answer.clear();
  return answer;
}

// The parameter names of a command in order, the command word left out.
inline std::vector<std::string> parameterNames(const std::string& command) {
  ParameterParser p;
  p.parseString(command);
  std::vector<std::string> names;
  for (uint32_t i = 1; i < p.getParamCount(); ++i) names.emplace_back(p.getNameAt(i));
  return names;
}

// How a received server packet was opened.
enum class OpenedWith { NONE, FIXED_KEY, SESSION_KEY, UNENCRYPTED };

struct ServerPacket {
  std::vector<uint8_t> bytes;  // as received
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t packetId = 0;
  OpenedWith openedWith = OpenedWith::NONE;
  std::vector<uint8_t> payload;  // decrypted
};

class ProtocolClient {
 public:
  using Endpoint = boost::asio::ip::udp::endpoint;

  // Knobs.
  bool withholdAcks = false;   // received commands are not acknowledged
  bool withholdPongs = false;  // pings are not answered
  bool holdSends = false;      // datagrams are kept for takeHeld() instead of sent
  uint32_t buildValue = 1;     // T of the INIT1 steps

  ProtocolClient(const std::string& localAddress, const std::string& serverAddress, uint16_t serverPort,
                 RandomNumberSlot& randomSlot)
      : m_Server(boost::asio::ip::make_address(serverAddress), serverPort),
        m_LocalAddress(localAddress),
        m_Random(getThreadRandomNumber(randomSlot)),
        m_Identity(std::make_unique<KeyManager>(m_Random)) {
    openSocket();
  }

  // A fresh socket on another source port (the server sees a new endpoint).
  void changePort() { openSocket(); }
  Endpoint local() const { return m_Socket->local_endpoint(); }
  // The socket, for callers that wait on many clients at once (epoll).
  int nativeHandle() { return m_Socket->native_handle(); }
  const std::string& identityText() const { return m_Identity->publicKeyText(); }
  // Connects under the identity of `other` (a clone of it); before the handshake.
  void useIdentityOf(const ProtocolClient& other) {
    unsigned int error = 0;
    if (auto copy = KeyManager::fromPrivateKeyText(other.m_Identity->privateKeyText(), &error)) {
      m_Identity = std::move(copy);
    }
  }
  void setClientId(uint16_t id) { m_ClientId = id; }
  uint16_t clientId() const { return m_ClientId; }
  // Key and nonce of the server's first command packet: what an identity
  // proof's user key signs. Empty before the connection's crypto is set up.
  std::optional<std::array<uint8_t, 32>> firstServerCommandKeyNonce() {
    PacketKeyNonce keys;
    if (!m_Crypto.isCryptoInitComplete() ||
        !m_Crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, 0, INIT1, 0, keys) ||
        keys.state != PacketKeyNonce::DERIVED)
      return std::nullopt;
    return keys.bytes;
  }

  // --- raw datagrams ---
  void sendRaw(const std::vector<uint8_t>& bytes) {
    m_WireRecord.record(bytes.data(), bytes.size());
    if (holdSends) {
      m_Held.push_back(bytes);
      return;
    }
    m_Socket->send_to(boost::asio::buffer(bytes), m_Server);
  }
  // The datagrams kept while holdSends was set, in order.
  std::vector<std::vector<uint8_t>> takeHeld() { return std::move(m_Held); }
  // The next datagram from anyone, or nothing after `timeoutMs`.
  std::optional<std::vector<uint8_t>> receiveRaw(int timeoutMs = 2000) {
    // Plain poll and recv: the library's blocking receive would wait on
    // forever once a receive time-out fires.
    pollfd ready{m_Socket->native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, timeoutMs) <= 0) return std::nullopt;
    std::vector<uint8_t> buffer(4096);
    const ssize_t n = ::recv(m_Socket->native_handle(), buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
  }

  // --- INIT1 ---
  static std::vector<uint8_t> init1Header(uint32_t build, uint8_t step, size_t size) {
    std::vector<uint8_t> p(size, 0);
    std::memcpy(p.data(), kInitMagic, kTagSize);
    p[12] = 0x88;
    writeBE32(p.data() + 13, build);
    p[17] = step;
    return p;
  }
  static std::vector<uint8_t> init1Step0(uint32_t build, uint32_t value) {
    std::vector<uint8_t> p = init1Header(build, 0, 34);
    writeBE32(p.data() + 22, value);
    return p;
  }
  static std::vector<uint8_t> init1Step2(uint32_t build, const uint8_t* cookie) {
    std::vector<uint8_t> p = init1Header(build, 2, 38);
    std::memcpy(p.data() + 18, cookie, 20);
    return p;
  }
  static std::vector<uint8_t> init1Step4(uint32_t build, const std::vector<uint8_t>& answer,
                                         const std::string& command) {
    std::vector<uint8_t> p = init1Header(build, 4, 314 + command.size());
    std::memcpy(p.data() + 18, answer.data(), kAnswerSize);
    std::memcpy(p.data() + 314, command.data(), command.size());
    return p;
  }
  // The clientinitiv this client sends (its alpha and identity).
  std::string clientInitIv(const std::string& ot = "1") const {
    CommandBuilder c("clientinitiv");
    c.addKeyValue("alpha", cryptBase64Encode(m_Alpha.data(), m_Alpha.size()), true);
    c.addKeyValue("omega", m_Identity->publicKeyText(), true);
    c.addKeyValue("ot", ot, true);
    c.addKeyValue("ip", "", true);
    return c.str();
  }

  // Steps 0 and 2: the 232-byte puzzle, or empty when an answer is missing.
  std::vector<uint8_t> fetchPuzzle() {
    sendRaw(init1Step0(buildValue, 0x11223344));
    auto cookie = receiveInit(1);
    if (cookie.size() != 32) return {};
    sendRaw(init1Step2(buildValue, cookie.data() + 12));
    auto puzzle = receiveInit(3);
    if (puzzle.size() != 12 + kPuzzleSize) return {};
    return std::vector<uint8_t>(puzzle.begin() + 12, puzzle.end());
  }
  // The next INIT1 answer of the given step, or empty.
  std::vector<uint8_t> receiveInit(uint8_t step, int timeoutMs = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::milliseconds(timeoutMs));
    while (std::chrono::steady_clock::now() < deadline) {
      auto raw = receiveRaw(remainingMs(deadline));
      if (!raw) break;
      if (raw->size() >= 12 && ((*raw)[10] & kTypeMask) == INIT1 && (*raw)[11] == step) return *raw;
      handleDatagram(*raw);
    }
    return {};
  }

  // Steps 0 to 4 and initivexpand2; false when any answer is missing.
  bool startHandshake() {
    std::vector<uint8_t> puzzle = fetchPuzzle();
    if (puzzle.empty()) return false;
    sendRaw(init1Step4(buildValue, solvePuzzle(puzzle.data()), clientInitIv()));
    m_NextCommandId = 1;  // clientinitiv was command 0
    return waitForCommand("initivexpand2").has_value();
  }
  // Sends clientek for the received initivexpand2 and switches to the
  // session keys. False when initivexpand2 does not check out.
  bool sendClientEk() {
    if (!m_InitIvExpand) return false;
    ParameterParser p;
    p.parseString(*m_InitIvExpand);
    const std::string l = p.getStringOnce("l");
    const std::string betaText = p.getStringOnce("beta");
    ed25519::Public_Key_t serverPoint{};
    int err = 0;
    if (cryptBase64Decode(l.data(), l.size(), serverPoint.data(), serverPoint.size(), &err) != 32 || err) return false;
    std::array<uint8_t, 54> beta{};
    if (cryptBase64Decode(betaText.data(), betaText.size(), beta.data(), beta.size(), &err) != 54 || err) return false;
    m_ServerProofValid = checkServerProof(serverPoint, p.getStringOnce("omega"), p.getStringOnce("proof"));

    ed25519::Public_Key_t ek{};
    ed25519::Private_Key_t ekPrivate{};
    if (ed25519CreateKeyPair(ek, ekPrivate) != 0) return false;
    std::array<uint8_t, 86> signedBytes{};
    std::memcpy(signedBytes.data(), ek.data(), 32);
    std::memcpy(signedBytes.data() + 32, beta.data(), 54);
    CommandBuilder c("clientek");
    c.addKeyValue("ek", cryptBase64Encode(ek.data(), ek.size()), true);
    c.addKeyValue("proof", signWithIdentity(signedBytes.data(), signedBytes.size()), true);
    sendCommand(c.str());

    ed25519::Shared_Secret_t secret{};
    if (ed25519SharedSecret(secret, serverPoint, ekPrivate) != 0) return false;
    m_Crypto.setCryptoMode(ConnectionCrypto::kCryptoModeNew);
    m_Crypto.setSharedIVPart(m_Alpha.data(), 0, 10);
    m_Crypto.setSharedIVPart(beta.data(), 10, 54);
    m_Crypto.initCrypto(secret.data(), m_Identity->publicKeyText());
    return true;
  }
  bool handshake() { return startHandshake() && sendClientEk(); }
  bool serverProofValid() const { return m_ServerProofValid; }
  const std::optional<std::string>& initIvExpand() const { return m_InitIvExpand; }

  // --- sending ---
  // A COMMAND (or COMMAND_LOW) with the next id, encrypted with the key the
  // server expects; fragments when longer than one datagram. Gives the
  // first packet id.
  uint16_t sendCommand(const std::string& text, uint8_t type = COMMAND, uint8_t extraFlags = kFlagNewProtocol) {
    uint16_t& next = type == COMMAND ? m_NextCommandId : m_NextCommandLowId;
    const uint16_t first = next;
    constexpr size_t kFragment = 487;
    if (text.size() <= kFragment) {
      sendRaw(buildPacket(type, next++, extraFlags, text));
      return first;
    }
    for (size_t at = 0; at < text.size(); at += kFragment) {
      const bool edge = at == 0 || at + kFragment >= text.size();
      sendRaw(buildPacket(type, next++, extraFlags | (edge ? kFlagFragmented : 0), text.substr(at, kFragment)));
    }
    return first;
  }
  // Any packet: header, then the payload sealed with the key the server
  // expects for it (or tagged unencrypted with flag 0x80).
  std::vector<uint8_t> buildPacket(uint8_t type, uint16_t packetId, uint8_t flags, const std::string& payload,
                                   std::optional<bool> useFixedKey = std::nullopt) {
    std::vector<uint8_t> p(kClientHeaderSize + payload.size(), 0);
    writeBE16(p.data() + 8, packetId);
    writeBE16(p.data() + 10, m_ClientId);
    p[12] = static_cast<uint8_t>(type | flags);
    std::memcpy(p.data() + kClientHeaderSize, payload.data(), payload.size());
    m_PlainRecord.record(p.data(), p.size());
    if (flags & kFlagUnencrypted) {
      const auto& tag = m_Crypto.getUnencryptedTag();
      std::memcpy(p.data(), tag.data(), tag.size());
      return p;
    }
    PacketKeyNonce keys;
    const bool fixed = useFixedKey.value_or(!m_Crypto.isCryptoInitComplete());
    if (!fixed) m_Crypto.getPacketKeyNonce(ConnectionCrypto::kClientToServer, packetId, type, 0, keys);
    const uint8_t* key = fixed ? eax::initialKeyNonce().data() : keys.key();
    const uint8_t* nonce = fixed ? eax::initialKeyNonce().data() + 16 : keys.nonce();
    eax::seal(key, nonce, p.data() + 8, 5, p.data() + kClientHeaderSize, payload.size(), p.data());
    return p;
  }
  void sendAck(uint8_t ackType, uint16_t ackedId) {
    std::string payload(2, '\0');
    writeBE16(reinterpret_cast<uint8_t*>(payload.data()), ackedId);
    uint16_t& id = ackType == ACK ? m_NextAckId : m_NextAckLowId;
    sendRaw(buildPacket(ackType, id++, m_ClientId != 0 ? kFlagUnencrypted : 0, payload));
  }
  void sendPing() { sendRaw(buildPacket(PING, m_NextPingId++, kFlagUnencrypted, "")); }

  // --- receiving ---
  // Handles what arrives for `timeoutMs` (ACKs, PONGs, commands in order).
  void pump(int timeoutMs = 100) {
    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::milliseconds(timeoutMs));
    while (auto raw = receiveRaw(remainingMs(deadline))) handleDatagram(*raw);
  }
  // The next command starting with `word`, or nothing within `timeoutMs`.
  std::optional<std::string> waitForCommand(const std::string& word, int timeoutMs = 3000) {
    const auto deadline = std::chrono::steady_clock::now() + patience(std::chrono::milliseconds(timeoutMs));
    for (;;) {
      for (auto it = m_Commands.begin(); it != m_Commands.end(); ++it) {
        if (it->rfind(word, 0) == 0) {
          std::string text = *it;
          m_Commands.erase(it);
          return text;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      auto raw = receiveRaw(remainingMs(deadline));
      if (!raw) return std::nullopt;
      handleDatagram(*raw);
    }
  }
  // The commands received and not yet taken, in arrival order.
  const std::deque<std::string>& pendingCommands() const { return m_Commands; }
  // Everything opened so far, in arrival order (duplicates included).
  const std::vector<ServerPacket>& received() const { return m_Received; }
  void clearReceived() { m_Received.clear(); }
  // Forgets what was opened and not taken, for clients that only idle.
  void forgetReceived() {
    m_Received.clear();
    m_Commands.clear();
  }
  size_t countReceived(uint8_t type) const {
    size_t n = 0;
    for (const auto& p : m_Received) n += p.type == type;
    return n;
  }
  // The ACK the server sent for our command `commandId`, if any.
  const ServerPacket* ackFor(uint16_t commandId, uint8_t ackType = ACK) const {
    for (const auto& p : m_Received) {
      if (p.type == ackType && p.payload.size() == 2 && readBE16(p.payload.data()) == commandId) return &p;
    }
    return nullptr;
  }

  // Opens one server datagram and reacts to it as a client would.
  void handleDatagram(const std::vector<uint8_t>& raw) {
    if (raw.size() < kServerHeaderSize) return;
    ServerPacket packet;
    packet.bytes = raw;
    packet.type = raw[10] & kTypeMask;
    packet.flags = raw[10] & kFlagMask;
    packet.packetId = readBE16(raw.data() + 8);
    if (packet.type == INIT1) {
      packet.openedWith = OpenedWith::UNENCRYPTED;
      packet.payload.assign(raw.begin() + 11, raw.end());
      m_Received.push_back(packet);
      return;
    }
    if (!open(packet)) return;
    m_Received.push_back(packet);
    switch (packet.type) {
      case COMMAND:
      case COMMAND_LOW:
        if (!withholdAcks) sendAck(packet.type == COMMAND ? ACK : ACK_LOW, packet.packetId);
        storeCommand(packet);
        return;
      case PING:
        if (!withholdPongs) {
          std::string payload(2, '\0');
          writeBE16(reinterpret_cast<uint8_t*>(payload.data()), packet.packetId);
          sendRaw(buildPacket(PONG, m_NextPongId++, kFlagUnencrypted, payload));
        }
        return;
      default:
        return;
    }
  }

 private:
  static int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return left > 1 ? static_cast<int>(left) : 1;
  }

  void openSocket() {
    m_Socket = std::make_unique<boost::asio::ip::udp::socket>(m_Context);
    const auto address = boost::asio::ip::make_address(m_LocalAddress);
    m_Socket->open(address.is_v6() ? boost::asio::ip::udp::v6() : boost::asio::ip::udp::v4());
    m_Socket->bind({address, 0});
  }

  bool open(ServerPacket& packet) {
    std::vector<uint8_t> bytes = packet.bytes;
    const size_t length = bytes.size() - kServerHeaderSize;
    if (packet.flags & kFlagUnencrypted) {
      const auto& tag = m_Crypto.getUnencryptedTag();
      if (std::memcmp(bytes.data(), tag.data(), tag.size()) != 0) return false;
      packet.openedWith = OpenedWith::UNENCRYPTED;
      packet.payload.assign(bytes.begin() + kServerHeaderSize, bytes.end());
      return true;
    }
    auto tryKey = [&](const uint8_t* key, const uint8_t* nonce) {
      std::vector<uint8_t> copy = bytes;
      const bool matches =
          eax::open(key, nonce, copy.data() + 8, 3, copy.data() + kServerHeaderSize, length, copy.data());
      if (matches) packet.payload.assign(copy.begin() + kServerHeaderSize, copy.end());
      return matches;
    };
    if (m_Crypto.isCryptoInitComplete()) {
      PacketKeyNonce keys;
      m_Crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, packet.packetId, packet.type, 0, keys);
      if (tryKey(keys.key(), keys.nonce())) {
        packet.openedWith = OpenedWith::SESSION_KEY;
        return true;
      }
    }
    if (tryKey(eax::initialKeyNonce().data(), eax::initialKeyNonce().data() + 16)) {
      packet.openedWith = OpenedWith::FIXED_KEY;
      return true;
    }
    return false;
  }

  void storeCommand(const ServerPacket& packet) {
    auto& store = packet.type == COMMAND ? m_CommandStore : m_CommandLowStore;
    uint16_t& expected = packet.type == COMMAND ? m_ExpectedCommandId : m_ExpectedCommandLowId;
    if (static_cast<int16_t>(static_cast<uint16_t>(packet.packetId - expected)) < 0) return;  // duplicate
    store.emplace(packet.packetId, packet);
    while (true) {
      auto it = store.find(expected);
      if (it == store.end()) return;
      std::vector<const ServerPacket*> run{&it->second};
      if (it->second.flags & kFlagFragmented) {
        for (uint16_t id = static_cast<uint16_t>(expected + 1);; ++id) {
          auto f = store.find(id);
          if (f == store.end()) return;  // not complete yet
          run.push_back(&f->second);
          if (f->second.flags & kFlagFragmented) break;
        }
      }
      std::vector<uint8_t> joined;
      for (const ServerPacket* part : run) joined.insert(joined.end(), part->payload.begin(), part->payload.end());
      const bool compressed = (run.front()->flags & kFlagCompressed) != 0;
      const uint16_t last = run.back()->packetId;
      for (uint16_t id = expected;; ++id) {
        store.erase(id);
        if (id == last) break;
      }
      expected = static_cast<uint16_t>(last + 1);
      if (compressed) {
        lzblock::BlockHeader header;
        if (!lzblock::readHeader(joined.data(), joined.size(), header)) continue;
        std::vector<uint8_t> out(header.uncompressedSize);
        out.resize(lzblock::decompress(joined.data(), joined.size(), out.data(), out.size()));
        joined = std::move(out);
      }
      std::string text(joined.begin(), joined.end());
      if (text.rfind("initivexpand2", 0) == 0 && !m_InitIvExpand) m_InitIvExpand = text;
      m_Commands.push_back(std::move(text));
    }
  }

  std::string signWithIdentity(const uint8_t* bytes, size_t length) {
    unsigned char digest[32];
    unsigned long digestLength = sizeof digest;
    hash_memory(find_hash("sha256"), bytes, length, digest, &digestLength);
    uint8_t signature[256];
    unsigned long signatureLength = sizeof signature;
    ecc_sign_hash(digest, sizeof digest, signature, &signatureLength, m_Random.state(), RandomNumber::prngIndex(),
                  m_Identity->key());
    return cryptBase64Encode(signature, signatureLength);
  }

  // The server's signature over its point, checked with the identity it sent.
  static bool checkServerProof(const ed25519::Public_Key_t& point, const std::string& omega, const std::string& proof) {
    std::vector<uint8_t> key(omega.size()), signature(proof.size());
    int err = 0;
    key.resize(cryptBase64Decode(omega.data(), omega.size(), key.data(), key.size(), &err));
    if (err) return false;
    signature.resize(cryptBase64Decode(proof.data(), proof.size(), signature.data(), signature.size(), &err));
    if (err) return false;
    ecc_key serverKey;
    if (ecc_import(key.data(), static_cast<unsigned long>(key.size()), &serverKey) != CRYPT_OK) return false;
    unsigned char digest[32];
    unsigned long digestLength = sizeof digest;
    hash_memory(find_hash("sha256"), point.data(), point.size(), digest, &digestLength);
    int valid = 0;
    const int status = ecc_verify_hash(signature.data(), static_cast<unsigned long>(signature.size()), digest,
                                       sizeof digest, &valid, &serverKey);
    ecc_free(&serverKey);
    return status == CRYPT_OK && valid == 1;
  }

  boost::asio::io_context m_Context;
  std::unique_ptr<boost::asio::ip::udp::socket> m_Socket;
  const Endpoint m_Server;
  // Datagrams as sent, and as built before sealing (seeds for the fuzz targets).
  TrafficRecorder m_WireRecord{"wire"};
  TrafficRecorder m_PlainRecord{"plain"};
  const std::string m_LocalAddress;
  RandomNumber& m_Random;
  std::unique_ptr<KeyManager> m_Identity;
  std::array<uint8_t, 10> m_Alpha{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ConnectionCrypto m_Crypto;
  std::optional<std::string> m_InitIvExpand;
  bool m_ServerProofValid = false;

  uint16_t m_ClientId = 0;
  uint16_t m_NextCommandId = 0;
  uint16_t m_NextCommandLowId = 0;
  uint16_t m_NextAckId = 0;
  uint16_t m_NextAckLowId = 0;
  uint16_t m_NextPingId = 0;
  uint16_t m_NextPongId = 0;
  uint16_t m_ExpectedCommandId = 0;
  uint16_t m_ExpectedCommandLowId = 0;
  std::map<uint16_t, ServerPacket> m_CommandStore, m_CommandLowStore;
  std::deque<std::string> m_Commands;
  std::vector<ServerPacket> m_Received;
  std::vector<std::vector<uint8_t>> m_Held;
};

}  // namespace protocol_test
