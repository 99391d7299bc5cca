// A connection's receive path after decryption: the packets of one client as
// they come out of the decryption (header, flags, voice and whisper layouts,
// command ids and generations, fragments joined in order, compressed
// blocks), and the command text behind them. The input is a sequence of
// packets (fuzz_input.h), each with its 13-byte header in the clear.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/connection/connection.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/packet_types.h"
#include "common/text/parameter_parser.h"
#include "fuzz/fuzz_input.h"

namespace {
// Voice and whisper data must lie inside the packet whenever the receive
// path's own checks let the packet through.
void readVoice(const IncomingPacket& packet) {
  const uint32_t size = packet.getPacketSize();
  if (size < 16) return;
  if (packet.getType() == VOICE_WHISPER) {
    if (packet.getWhisperHeaderSize() > size) return;
    if (packet.isChannelClientTarget()) {
      std::vector<uint64_t> channels;
      std::vector<uint16_t> clients;
      packet.getWhisperChannels(channels);
      packet.getWhisperClients(clients);
    } else {
      packet.getWhisperTargetType();
      packet.getWhisperTargetMode();
      packet.getWhisperTargetId();
    }
  }
  // Empty voice data may start past the end: nothing is read there.
  const uint8_t* voice = packet.getVoiceData();
  const uint32_t voiceSize = packet.getVoiceDataSize();
  if (voiceSize != 0 && (voiceSize > size || voice < packet.data() || voice + voiceSize > packet.data() + size))
    std::abort();
}

// As the command layer reads a command: an empty one never reaches the parser
// (a length of 0 would mean "up to the NUL").
void runCommand(const IncomingPacket& command) {
  if (command.getPayloadSize() == 0) return;
  ParameterParser parser;
  parser.parse(reinterpret_cast<const char*>(command.getPayload()), command.getPayloadSize());
  for (uint32_t i = 0; i < parser.getParamCount(); ++i) parser.getValueAt(i);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const PeerEndpoint peer(boost::asio::ip::make_address("127.0.0.2"), 40000);
  ConnectionClock clock;
  clock.steadyMs = [] { return uint64_t{1000000}; };
  clock.wallSeconds = [] { return int64_t{1700000000}; };
  Connection connection(1, nullptr, peer, clock);
  connection.setLastProcessedCommandId(COMMAND, 0);  // clientinitiv came inside INIT1

  FuzzRecords records(data, size);
  while (!records.done()) {
    auto packet = std::make_unique<IncomingPacket>(records.next(), nullptr, 1, peer);
    packet->setState(IncomingPacket::DECRYPTED);
    if (!packet->isValid()) continue;
    const uint8_t type = packet->getType();
    const uint16_t packetId = packet->getPacketId();
    const int32_t generation = connection.getIncomingGeneration(packetId, type);
    if (generation < 0) continue;
    packet->setGeneration(generation);
    if (type == VOICE || type == VOICE_WHISPER) {
      readVoice(*packet);
      continue;
    }
    if (type != COMMAND && type != COMMAND_LOW) continue;
    if (!connection.isDuplicateCommand(type, packetId) &&
        !connection.canStoreIncomingCommand(type, packetId, packet->getPacketSize()))
      continue;
    if (!connection.storeIncomingCommand(std::move(packet), type, packetId)) continue;
    while (std::unique_ptr<IncomingPacket> command = connection.getNextIncomingCommand(type)) {
      if (command->getPacketSize() > IncomingPacket::kMaxJoinedCommandSize + kClientHeaderSize) std::abort();
      runCommand(*command);
      connection.commandProcessed(type);
    }
  }
  return 0;
}
