#pragma once
// A transport on which every call does nothing: the base of test transports
// that watch a few calls and override those.

#include <cstdint>
#include <memory>

#include "common/net/transmission_receive_base.h"
#include "common/packet/outgoing_packet.h"

class QuietTransmission : public TransmissionReceiveBase {
 public:
  explicit QuietTransmission(bool isVoiceConnection = true) : TransmissionReceiveBase(isVoiceConnection) {}

  void releaseClient(uint16_t) override {}
  void closeSession(uint64_t) override {}
  void setServerID(uint64_t, uint64_t) override {}
  void setClientID(uint16_t, uint64_t) override {}
  uint64_t getServerID(uint64_t) override { return 0; }
  uint16_t getClientID(uint64_t) override { return 0; }
  void sendPacket(std::unique_ptr<OutgoingPacket>, uint64_t) override {}
  AddressPair getRemoteEndpoint(uint64_t, uint16_t) override { return {}; }
};
