// The voice port's receive path before decryption: datagrams from one peer go
// to a server's packet handler as the UDP threads hand them over (header,
// flags, size checks, the INIT1 steps, the fixed-key commands of the
// handshake). The input is a sequence of datagrams (fuzz_input.h).
//
// The steps after INIT1 step 0 must echo what the server sent: the target
// puts the server's last cookie into a step 2 and the solved puzzle into a
// step 4, so the fuzzer reaches the puzzle check and the clientinitiv behind
// it. A COMMAND whose 8-byte tag is all zero is sealed with the fixed key of
// the handshake, so the commands before login (clientek) are opened and read
// too. The answers go out through a socket that was never opened.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "common/encryption/eax.h"
#include "common/ids/error_codes.h"
#include "common/crypt/key_manager.h"
#include "common/net/generic_socket_data.h"
#include "common/net/pending_connection_limiter.h"
#include "common/net/udp_server.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/packet_types.h"
#include "common/crypt/randomnumber.h"
#include "common/crypt/tomcrypt_test_registry.h"
#include "common/encryption/cpu_aes.h"
#include "crypto/crypto_start.h"
#include "fuzz/fuzz_input.h"
#include "server/net/packet_limiter.h"
#include "server/net/server_packet_handler.h"
#include "common/net/sc_body.h"
#include "support/protocol_client.h"
#include "log/log.h"

namespace {
constexpr size_t kStep2CookieEnd = 18 + 20;
constexpr size_t kStep4AnswerEnd = 18 + protocol_test::kAnswerSize;
constexpr uint32_t kMaxSquarings = 1u << 16;  // keeps one input below a few ms at raised protection levels

// What the server answered last, by INIT1 step.
struct Answers {
  std::mutex lock;
  std::vector<uint8_t> cookie;  // from step 1
  std::vector<uint8_t> puzzle;  // from step 3 or 5
};

class DroppingReceiver : public SCBody {
 public:
  void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onVoicePacket(std::unique_ptr<IncomingPacket>, TransmissionReceiveBase&, uint64_t) override {}
  void onCommandPacket(CommandRequest, TransmissionReceiveBase&, uint64_t, bool) override {}
};

struct Target {
  Target() {
    registerTomcryptForTests(rijndaelDescriptor());
    startProcessCrypto(Cryptlib());
    udp = std::make_unique<UDPServer>(1, UdpPacketHook{},
                                      [this](uint8_t** data, uint32_t* length) { noteAnswer(*data, *length); });
    limiter = std::make_unique<PacketLimiter>(slot, false);
    handler = std::make_unique<Server_Packet_Handler>(udp.get(), &receiver, &pending, limiter.get(), 1,
                                                      std::vector<std::string>{"127.0.0.1"}, 9987, slot);
    keys = std::make_unique<KeyManager>(getThreadRandomNumber(slot));
    handler->setCallbacks(keys.get(), Cryptlib(),
                          [](const std::shared_ptr<Connection>&, ParameterParser&, uint16_t, int32_t,
                             Server_Packet_Handler::ClientInitCompletion done) { done({ERROR_ok}); });
  }

  void noteAnswer(const uint8_t* data, uint32_t length) {
    if (length < kServerHeaderSize + 1 || (data[10] & kTypeMask) != INIT1) return;
    const uint8_t step = data[11];
    std::lock_guard guard(answers.lock);
    if (step == 1 && length == 32) answers.cookie.assign(data + 12, data + 32);
    if ((step == 3 || step == 5) && length == 12 + protocol_test::kPuzzleSize)
      answers.puzzle.assign(data + 12, data + length);
  }

  // Seals a COMMAND with an all-zero tag under the handshake's fixed key.
  static void sealCommand(std::vector<uint8_t>& datagram) {
    if (datagram.size() <= kClientHeaderSize || (datagram[12] & kTypeMask) != COMMAND) return;
    for (size_t i = 0; i < 8; ++i)
      if (datagram[i] != 0) return;
    const uint8_t* key = eax::initialKeyNonce().data();
    eax::seal(key, key + 16, datagram.data() + 8, 5, datagram.data() + kClientHeaderSize,
              datagram.size() - kClientHeaderSize, datagram.data());
  }

  // Puts what the server sent last into a step 2 or step 4 datagram.
  void echoAnswers(std::vector<uint8_t>& datagram) {
    if (datagram.size() < 18 || (datagram[12] & kTypeMask) != INIT1) return;
    std::lock_guard guard(answers.lock);
    if (datagram[17] == 2 && datagram.size() >= kStep2CookieEnd && !answers.cookie.empty()) {
      std::memcpy(datagram.data() + 18, answers.cookie.data(), answers.cookie.size());
    } else if (datagram[17] == 4 && datagram.size() >= kStep4AnswerEnd && !answers.puzzle.empty() &&
               protocol_test::readBE32(answers.puzzle.data() + 128) <= kMaxSquarings) {
      const std::vector<uint8_t> solved = protocol_test::solvePuzzle(answers.puzzle.data());
      if (solved.size() == protocol_test::kAnswerSize) std::memcpy(datagram.data() + 18, solved.data(), solved.size());
    }
  }

  RandomNumberSlot slot;
  DroppingReceiver receiver;
  Pending_Connection_Limiter pending{[](uint64_t) { return Pending_Connection_Limiter::kStatusOnline; }};
  std::unique_ptr<UDPServer> udp;
  std::unique_ptr<PacketLimiter> limiter;
  std::unique_ptr<Server_Packet_Handler> handler;
  std::unique_ptr<KeyManager> keys;
  Answers answers;
  boost::asio::io_context io;
  std::shared_ptr<UDPSocketData> socket = std::make_shared<UDPSocketData>(
      std::make_shared<boost::asio::ip::udp::socket>(io), UDPSocketData::kProtocolIpv4, false);
  uint64_t nowMs = 1000000;
};

Target& target() {
  static Target* made = new Target;  // lives to the end: the handler's threads may still look
  return *made;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  logMaxLevel = LOG_CRITICAL;  // log lines are built only to be dropped: skip them
  target();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = target();
  const PeerEndpoint peer(boost::asio::ip::make_address("127.0.0.2"), 40000);
  {
    std::lock_guard guard(t.answers.lock);
    t.answers.cookie.clear();
    t.answers.puzzle.clear();
  }
  t.nowMs += 1000;
  t.limiter->onTimer(t.nowMs);  // a new tick: the puzzle request count starts again
  FuzzRecords records(data, size);
  while (!records.done()) {
    std::vector<uint8_t> datagram = records.next();
    if (datagram.empty() || datagram.size() > IncomingPacket::kReceiveBufferSize) continue;
    t.echoAnswers(datagram);
    Target::sealCommand(datagram);
    t.handler->onDatagramReceived(std::make_unique<IncomingPacket>(std::move(datagram), t.socket, 1, peer));
  }
  t.handler->removeConnectionByEndpoint(peer);
  return 0;
}
