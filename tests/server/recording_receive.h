/*
 * Copies the text and addressing of each command packet into a list instead of sending it, and
 * notes which connections were asked to close. One mutex guards both lists, so packets may arrive
 * on other threads while a test reads through the helpers. The lists are public, and a test that
 * reads them directly must hold the mutex itself while senders may still run.
 */
#pragma once
// A receive side that keeps every packet the command layer hands it.

#include <mutex>
#include <string>
#include <vector>

#include "common/packet/outgoing_packet.h"
#include "support/quiet_transmission.h"

class RecordingReceive : public QuietTransmission {
 public:
  struct Sent {
    std::string text;
    uint64_t serverId;
    uint64_t connectionId;
    uint16_t clientId;
    bool closeAfter;
    bool hasPeer;
  };

  explicit RecordingReceive(bool isVoice) : QuietTransmission(isVoice) {}

  void closeSession(uint64_t connectionId) override {
    std::lock_guard<std::mutex> lock(mutex);
    closed.push_back(connectionId);
  }
  void sendPacket(std::unique_ptr<OutgoingPacket> packet, uint64_t serverId) override {
    auto* command = dynamic_cast<OutgoingCommandPacket*>(packet.get());
    // Any other packet type fails the test and returns here, so it is not recorded.
    ASSERT_NE(command, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    // The text is copied by length because the packet is destroyed when this call returns.
    sent.push_back({std::string(reinterpret_cast<const char*>(command->payload()), command->getPayloadSize()), serverId,
                    command->m_ConnectionId, command->getClientId(), command->m_CloseAfter, command->hasPeer()});
  }

  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.text);
    return out;
  }
  // The texts sent to `clientId`, in order; with `word`, those that start with it.
  std::vector<std::string> textsTo(uint16_t clientId, const std::string& word = "") {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const Sent& s : sent)
      if (s.clientId == clientId && s.text.rfind(word, 0) == 0) out.push_back(s.text);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    sent.clear();
    closed.clear();
  }

  std::mutex mutex;
  std::vector<Sent> sent;
  std::vector<uint64_t> closed;
};
