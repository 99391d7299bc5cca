#pragma once
// A talker's jitter buffer: the speexdsp buffer configured for 20 ms voice
// frames (60 units each), holding the queued packets by pointer.
//
// The library stores a packet's pointer and frees it through a destroy
// callback when it discards it, but a packet it finds hopelessly late is
// neither stored nor freed. So every queued packet is also owned here: the
// destroy callback releases it, get() hands it out, and packets the library
// passed over are freed once they pile up (after a flush that lets the
// library release everything it still holds) and at the end.
//
// Threads: no lock of its own; the owning Decode calls it under its buffer
// lock.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/packet/incoming_packet.h"

struct JitterBuffer_;

class VoiceJitter {
 public:
  static constexpr int32_t kFrameSpan = 60;
  // Owned packets beyond which the ones the library passed over are freed.
  static constexpr size_t kMaxOwned = 400;

  enum Status : int32_t { PACKET = 0, MISSING = 1, INSERTED = 2 };
  struct Fetched {
    Status status = MISSING;
    uint32_t timestamp = 0;
    std::unique_ptr<IncomingPacket> packet;  // set for PACKET
  };

  VoiceJitter();
  ~VoiceJitter();
  VoiceJitter(const VoiceJitter&) = delete;
  VoiceJitter& operator=(const VoiceJitter&) = delete;

  void put(std::unique_ptr<IncomingPacket> packet, uint32_t timestamp);
  Fetched get();
  // Queued packets not before the playout position, times 60.
  int32_t bufferedSpan();
  void setMargin(int32_t margin);
  // Re-computes the delay; true when it added buffering.
  bool updateDelay();
  void remainingSpan(uint32_t rem);
  void tick();
  size_t ownedCount() const { return m_Owned.size(); }

 private:
  struct Queued;
  static void destroyQueued(void* data);
  void freePassedOver();

  JitterBuffer_* m_Buffer = nullptr;
  std::unordered_map<Queued*, std::unique_ptr<Queued>> m_Owned;
};
