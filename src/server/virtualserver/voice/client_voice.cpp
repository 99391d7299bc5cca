// Voice and whisper forwarding. Runs on the UDP thread that received the
// packet and reads only the published voice snapshot, never the server lock,
// so command processing never holds up speech. The copies go out first; the
// talk time and the decoder's copy follow. The caller keeps the packet.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/net/transmission_receive_base.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/packet/packet_types.h"
#include "common/text/command_builder.h"
#include "server/virtualserver/base/virtualserverbase.h"
#include "server/virtualserver/voice/whisper_targets.h"

namespace {

using voice::ChannelRecord;
using voice::ListenerRecord;
using voice::SpeakerRecord;
using voice::VoiceSnapshot;

constexpr uint32_t kErrorPacing = 16;

// What the forwarded copies carry over from the received packet.
struct VoiceHeader {
  uint16_t talkerId = 0;
  uint16_t voicePacketId = 0;
  uint8_t codec = 0;
  uint8_t celtValue = 0;
  uint32_t frameCount = 1;
  int trailingByte = OutgoingVoicePacket::kNoTrailingByte;
  bool unencrypted = false;
};

bool readVoiceHeader(const IncomingPacket& packet, VoiceHeader& out) {
  const bool frameByte = packet.hasFlag(kFlagFrameCount);
  if (packet.getPacketSize() < kVoiceHeaderSize + (frameByte ? 1 : 0)) return false;
  const uint8_t* d = packet.data();
  out.talkerId = packet.getClientId();
  out.voicePacketId = readBE16(d + kVoiceIdOffset);
  out.codec = d[kVoiceCodecOffset] & kVoiceCodecMask;
  if (frameByte) {
    const uint8_t byte = d[kVoiceFrameByteOffset];
    const bool celt = out.codec == CODEC_CELT_MONO;
    out.frameCount = celt ? (byte & kCeltFrameMask) : byte;
    out.celtValue = celt ? static_cast<uint8_t>(byte >> kCeltValueShift) : 0;
  }
  if (packet.hasFlag(kFlagTrailingByte)) out.trailingByte = d[packet.getPacketSize() - 1];
  out.unencrypted = packet.hasFlag(kFlagUnencrypted);
  return true;
}

// What every forwarded copy of `packet` carries; each copy then gets its
// receiver, packet id and encryption.
OutgoingVoicePacket makeCopyPrototype(const IncomingPacket& packet, const VoiceHeader& header, bool whisper) {
  return OutgoingVoicePacket(packet.getVoiceData(), packet.getVoiceDataSize(), header.talkerId, header.voicePacketId, 0,
                             header.codec, header.celtValue, header.frameCount, header.unencrypted, header.trailingByte,
                             whisper);
}

// The receivers of one voice packet, reused by the calling (UDP) thread.
std::vector<uint16_t>& receiverScratch() {
  thread_local std::vector<uint16_t> receivers;
  receivers.clear();
  return receivers;
}

// The copies the talker's channel hears: one for every listener but the
// talker and those who muted them, in the channel's order.
void sendToChannel(TransmissionReceiveBase& handler, uint64_t serverId, const IncomingPacket& packet,
                   const VoiceHeader& header, const SpeakerRecord& talker, const ChannelRecord& channel) {
  std::vector<uint16_t>& receivers = receiverScratch();
  receivers.reserve(channel.listenerIds.size());
  if (talker.mutedBy.empty()) {
    for (uint16_t listener : channel.listenerIds) {
      if (listener != header.talkerId) receivers.push_back(listener);
    }
  } else {
    for (uint16_t listener : channel.listenerIds) {
      if (listener != header.talkerId && !talker.isMutedBy(listener)) receivers.push_back(listener);
    }
  }
  if (receivers.empty()) return;
  handler.sendVoiceCopies(makeCopyPrototype(packet, header, false), receivers.data(), receivers.size(), serverId);
}

}  // namespace

void VirtualServerBase::routeVoicePacket(const IncomingPacket& packet) {
  const std::shared_ptr<const VoiceSnapshot> snapshot = voiceSnapshot();
  VoiceHeader header;
  if (!snapshot || !readVoiceHeader(packet, header)) return;
  const auto speaker = snapshot->speakers.find(header.talkerId);
  if (speaker == snapshot->speakers.end()) return;
  const SpeakerRecord& talker = *speaker->second;
  const ChannelRecord* channel = voice::findChannelRecord(*snapshot, talker.channelId);
  const bool heard = channel != nullptr && !channel->forcedSilence &&
                     (talker.isTalker || talker.talkPower >= channel->neededTalkPower);
  if (heard) {
    if (TransmissionReceiveBase* handler = getPacketHandler())
      sendToChannel(*handler, getServerID(), packet, header, talker, *channel);
    copyToVoiceSink(packet);
  }
  // After the copies left: neither the talk time nor the decoder's copy is
  // needed for them.
  noteTalkTime(header.talkerId);
}

void VirtualServerBase::routeWhisperPacket(const IncomingPacket& packet) {
  const std::shared_ptr<const VoiceSnapshot> snapshot = voiceSnapshot();
  VoiceHeader header;
  if (!snapshot || !readVoiceHeader(packet, header)) return;
  if (packet.getWhisperHeaderSize() > packet.getPacketSize()) return;
  const auto speaker = snapshot->speakers.find(header.talkerId);
  if (speaker == snapshot->speakers.end()) return;
  const SpeakerRecord& talker = *speaker->second;
  // Noted on every way out, after the copies left (they do not need it).
  struct TalkTimeNote {
    VirtualServerBase& server;
    uint16_t talkerId;
    ~TalkTimeNote() { server.noteTalkTime(talkerId); }
  } note{*this, header.talkerId};
  const ChannelRecord* own = voice::findChannelRecord(*snapshot, talker.channelId);
  if (own == nullptr) return;

  voice::WhisperTargets targets;
  if (!packet.isChannelClientTarget()) {
    targets = voice::collectWhisperTargets(*snapshot, talker, *own, packet.getWhisperTargetType(),
                                           packet.getWhisperTargetMode(), packet.getWhisperTargetId());
  } else {
    std::vector<uint16_t> clients;
    std::vector<uint64_t> channels;
    packet.getWhisperClients(clients);
    packet.getWhisperChannels(channels);
    targets = voice::collectWhisperListTargets(*snapshot, talker, clients, channels);
  }

  const uint64_t count = targets.ids.size();
  const uint32_t threshold = forcedSilenceThreshold();
  // About one error per 16 voice frames, so a held whisper key is not
  // answered with a flood of errors.
  const bool reportNow = header.frameCount > (uint32_t{header.voicePacketId} + header.frameCount) % kErrorPacing;
  if (reportNow && (count >= threshold || (count == 0 && !targets.sawEligible))) {
    CommandBuilder error("error");
    const uint32_t code = count >= threshold ? ERROR_too_many_whisper_targets : ERROR_no_whisper_targets_found;
    error.addUInt("id", code);
    error.addKeyValue("msg", getErrorMessage(code), true);
    if (code == ERROR_too_many_whisper_targets) {
      error.addKeyValue(
          "extra_msg",
          "Targeted: " + std::to_string(count) +
              ", allowed by VIRTUALSERVER_MIN_CLIENTS_IN_CHANNEL_BEFORE_FORCED_SILENCE: " + std::to_string(threshold),
          true);
    }
    sendCommandToClient(makeCommandPacket(error, header.talkerId), NOTIFY_REPLY, 0);
    return;
  }
  if (count < threshold) copyToVoiceSink(packet);
  if (count >= threshold || count == 0) return;
  TransmissionReceiveBase* handler = getPacketHandler();
  if (handler == nullptr) return;
  handler->sendVoiceCopies(makeCopyPrototype(packet, header, true), targets.ids.data(), targets.ids.size(),
                           getServerID());
}
