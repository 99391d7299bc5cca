// The numbers that clients send and the database stores, pinned at compile
// time: renaming or reordering an enumerator must not change what it means
// on the wire.

#include <cstdint>
#include <type_traits>

#include "common/chanclients/client_type.h"
#include "common/packet/packet_types.h"

namespace {

template <typename E>
constexpr auto wire(E value) {
  return static_cast<std::underlying_type_t<E>>(value);
}

static_assert(wire(WhisperTargetType::ServerGroup) == 0 && wire(WhisperTargetType::ChannelGroup) == 1 &&
              wire(WhisperTargetType::ChannelCommander) == 2 && wire(WhisperTargetType::All) == 3);
static_assert(wire(WhisperTargetMode::Server) == 0 && wire(WhisperTargetMode::Channel) == 1 &&
              wire(WhisperTargetMode::ParentChannel) == 2 && wire(WhisperTargetMode::AllParentChannels) == 3 &&
              wire(WhisperTargetMode::ChannelAndSubchannels) == 4 && wire(WhisperTargetMode::WholeTopLevelTree) == 5 &&
              wire(WhisperTargetMode::DirectSubchannels) == 6);
static_assert(sizeof(WhisperTargetType) == 1 && sizeof(WhisperTargetMode) == 1, "one byte each in a whisper");

static_assert(wire(ClientType::Voice) == 0 && wire(ClientType::Query) == 1);

static_assert(CODEC_SPEEX_NARROWBAND == 0 && CODEC_SPEEX_WIDEBAND == 1 && CODEC_SPEEX_ULTRAWIDEBAND == 2 &&
              CODEC_CELT_MONO == 3 && CODEC_OPUS_VOICE == 4 && CODEC_OPUS_MUSIC == 5);
static_assert(CODEC_OPUS_MUSIC <= kVoiceCodecMask, "every codec fits the codec bits");

static_assert(VOICE == 0 && VOICE_WHISPER == 1 && COMMAND == 2 && COMMAND_LOW == 3 && PING == 4 && PONG == 5 &&
              ACK == 6 && ACK_LOW == 7 && INIT1 == 8 && kPacketTypeCount == 9);

// Client header: tag, packet id, client id, type byte; the server's lacks the client id.
static_assert(kTagSize == 8 && kPacketIdOffset == 8 && kClientIdOffset == 10 && kClientTypeOffset == 12 &&
              kClientHeaderSize == 13);
static_assert(kServerTypeOffset == 10 && kServerHeaderSize == 11);
static_assert(kClientAuthenticatedHeaderSize == 5 && kServerAuthenticatedHeaderSize == 3);
// Voice: voice id, codec byte, then the frame byte when flagged.
static_assert(kInitBuildOffset == 13 && kInitStepOffset == 17);
static_assert(kVoiceIdOffset == 13 && kVoiceCodecOffset == 15 && kVoiceFrameByteOffset == 16);
// Forwarded voice: voice id, talker id, then the codec and frame bytes where a client has them.
static_assert(kForwardedVoiceIdOffset == 11 && kForwardedTalkerIdOffset == 13 && kVoiceHeaderSize == 16);
// Whisper, before the frame byte: type, mode, 8-byte id; or the two counts and the lists.
static_assert(kWhisperTargetTypeOffset == 16 && kWhisperTargetModeOffset == 17 && kWhisperTargetIdOffset == 18 &&
              kWhisperTargetHeaderSize == 26);
static_assert(kWhisperChannelCountOffset == 16 && kWhisperClientCountOffset == 17 && kWhisperListsOffset == 18 &&
              kWhisperChannelIdSize == 8 && kWhisperClientIdSize == 2);

}  // namespace
