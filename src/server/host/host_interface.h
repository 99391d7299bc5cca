#pragma once
// The types that cross the boundary between the server library and its host.
//
// The host passes a callback block to startServerLibrary; the library copies
// it and never calls an empty entry. kl3server passes an empty block.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/variables/variables.h"

struct KL3ServerCallbacks {
  // Decoded voice for the host: one 20 ms frame of 16-bit mono PCM of a
  // talker, `byteLength` bytes at `sampleRate` Hz. When set, the manager runs
  // the server-side voice decoding and its streamer thread; the samples are
  // valid only during the call.
  void (*onVoiceData)(uint64_t serverId, uint16_t clientId, const int16_t* samples, int byteLength,
                      int sampleRate) = nullptr;
  // A new talker of decoded voice; a whisper stream of client n is announced
  // as 65536 - n. Called on a UDP thread while the streamer holds its lock
  // (so nothing follows a stop): it must not call back into the library.
  void (*onTalkerAdded)(uint64_t serverId, uint16_t clientId) = nullptr;
  // A talker fell silent and was retired.
  void (*onTalkerRemoved)(uint64_t serverId, uint16_t clientId) = nullptr;
  void (*onClientStartTalking)(uint64_t serverId, uint16_t clientId) = nullptr;
  void (*onClientStopTalking)(uint64_t serverId, uint16_t clientId) = nullptr;
  void (*onChannelCreated)(uint64_t serverId, uint64_t invoker, uint64_t channelId) = nullptr;
  void (*onServerTextMessage)(uint64_t serverId, uint16_t fromClientId, const char* text) = nullptr;
  void (*onChannelTextMessage)(uint64_t serverId, uint16_t fromClientId, uint64_t channelId,
                               const char* text) = nullptr;
  // May replace the datagram (pointer and length) before it is sent.
  void (*onOutgoingDatagram)(const char** data, unsigned int* length) = nullptr;
  // May replace a received datagram before its packet handler sees it.
  void (*onIncomingDatagram)(const char** data, unsigned int* length) = nullptr;
};

// Base of objects handed across the library boundary: either side may delete
// them through it.
struct KL3PublicApiDeletable {
  virtual ~KL3PublicApiDeletable() = default;
};

// One channel to create: its parent (0 at the top), its id and its properties.
struct KL3ChannelCreationParams : KL3PublicApiDeletable {
  KL3ChannelCreationParams();
  KL3ChannelCreationParams(const KL3ChannelCreationParams& other);
  KL3ChannelCreationParams(KL3ChannelCreationParams&& other) noexcept;
  KL3ChannelCreationParams& operator=(const KL3ChannelCreationParams& other);
  KL3ChannelCreationParams& operator=(KL3ChannelCreationParams&& other) noexcept;
  ~KL3ChannelCreationParams() override;

  uint64_t parentChannelId = 0;
  uint64_t channelId = 0;
  std::unique_ptr<Variables> channelProperties;
};

using KL3ChannelCreationParamsList = std::vector<KL3ChannelCreationParams>;
