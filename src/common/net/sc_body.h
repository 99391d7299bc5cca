#pragma once
// What packet handlers and query sessions hand their packets to: voice and
// whisper packets, and complete command packets. Ownership of every packet
// passes to the receiver.

#include <cstdint>
#include <memory>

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
  virtual void onCommandPacket(std::unique_ptr<IncomingPacket> packet, TransmissionReceiveBase& receive,
                               uint64_t serverId, bool queryMarker) = 0;
};
