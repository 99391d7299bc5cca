#pragma once
// What packet handlers and query sessions hand their input to: voice and
// whisper packets, and complete commands. Ownership of every packet and
// command passes to the receiver.

#include <cstdint>
#include <memory>

#include "common/net/command_request.h"

class IncomingPacket;
class TransmissionReceiveBase;

class SCBody {
 public:
  virtual ~SCBody() = default;
  virtual void onVoiceWhisperPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& receive,
                                    uint64_t serverId) = 0;
  virtual void onVoicePacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& receive,
                             uint64_t serverId) = 0;
  // `queryMarker`: the line comes from a query session, so successful
  // commands are answered too.
  virtual void onCommandPacket(CommandRequest request, TransmissionReceiveBase& receive, uint64_t serverId,
                               bool queryMarker) = 0;
};
