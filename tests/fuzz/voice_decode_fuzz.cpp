// The voice decoding of what clients send: each record is one received voice
// or whisper packet (client header included) handed to the decoder of all
// talkers; a record of one byte instead pulls a frame from every talker and
// moves the clock on 20 ms. The decoders must hold only what they can play
// and give frames of the size they announce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "voice/decode_manager.h"

namespace {

// Adopts every talker and keeps its decoder for the pulls.
class PullingPlayback : public PlaybackBase {
 public:
  bool addTalker(uint64_t serverId, int32_t key, float, bool, DecodeBase* decoder, int32_t) override {
    talkers.push_back({serverId, key, decoder});
    return true;
  }
  struct Talker {
    uint64_t serverId;
    int32_t key;
    DecodeBase* decoder;
  };
  std::vector<Talker> talkers;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t now = 1000;
  auto playback = std::make_shared<PullingPlayback>();
  DecodeManagerServer manager(playback, [&now] { return now; });
  FuzzRecords records(data, size);
  while (!records.done()) {
    std::vector<uint8_t> record = records.next();
    if (record.size() == 1) {
      now += 20;
      for (auto it = playback->talkers.begin(); it != playback->talkers.end();) {
        DecodedFrame frame = it->decoder->decodeFrame(1);
        if (frame.channels != 1) std::abort();
        if (frame.samples.size() % (frame.frameCount == 0 ? 1 : frame.frameCount) != 0) std::abort();
        if (frame.bufferEmpty && manager.removeDecoder(it->serverId, it->key)) {
          it = playback->talkers.erase(it);
        } else {
          ++it;
        }
      }
      continue;
    }
    auto packet = std::make_unique<IncomingPacket>(std::move(record), nullptr, 0, PeerEndpoint{});
    packet->setState(IncomingPacket::DECRYPTED);
    manager.addVoicePacket(1, std::move(packet));
  }
  return 0;
}
