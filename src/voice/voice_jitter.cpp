/*
 * Queues voice packets in a speexdsp jitter buffer and hands them out one frame at a time. The
 * library sees only raw pointers to Queued records, while m_Owned keeps the records alive, so a
 * record must stay in m_Owned for as long as the library may point to it. put() enters it there
 * first; get() and destroyQueued take it out when the library lets go.
 */
#include "voice/voice_jitter.h"

#include <speex/speex_jitter.h>

struct VoiceJitter::Queued {
  VoiceJitter* owner = nullptr;
  std::unique_ptr<IncomingPacket> packet;
};

namespace {
// Two frames of 60 units, thus 40 ms.
constexpr int32_t kMargin = 120;
constexpr int32_t kLateCost = 120;
constexpr int32_t kMaxLateRate = 4;
}  // namespace

VoiceJitter::VoiceJitter() : m_Buffer(jitter_buffer_init(kFrameSpan)) {
  // One update by hand switches the library's own delay adjustment off; the
  // delay then changes only where Decode asks for it (in silence).
  JitterBufferPacket none{};
  spx_int32_t offset = 0;
  jitter_buffer_update_delay(m_Buffer, &none, &offset);
  // With a destroy callback set, the library keeps the pointers it is given instead of copying the
  // data, so this must precede the first put().
  void (*destroy)(void*) = &VoiceJitter::destroyQueued;
  jitter_buffer_ctl(m_Buffer, JITTER_BUFFER_SET_DESTROY_CALLBACK, reinterpret_cast<void*>(destroy));
  spx_int32_t value = kMargin;
  jitter_buffer_ctl(m_Buffer, JITTER_BUFFER_SET_MARGIN, &value);
  value = kLateCost;
  jitter_buffer_ctl(m_Buffer, JITTER_BUFFER_SET_LATE_COST, &value);
  value = kMaxLateRate;
  jitter_buffer_ctl(m_Buffer, JITTER_BUFFER_SET_MAX_LATE_RATE, &value);
}

VoiceJitter::~VoiceJitter() {
  jitter_buffer_destroy(m_Buffer);  // frees what it holds through destroyQueued
  m_Owned.clear();
}

void VoiceJitter::destroyQueued(void* data) {
  auto* queued = static_cast<Queued*>(data);
  queued->owner->m_Owned.erase(queued);
}

void VoiceJitter::put(std::unique_ptr<IncomingPacket> packet, uint32_t timestamp) {
  if (m_Owned.size() >= kMaxOwned) freePassedOver();
  auto queued = std::make_unique<Queued>();
  queued->owner = this;
  queued->packet = std::move(packet);
  Queued* raw = queued.get();
  m_Owned.emplace(raw, std::move(queued));
  JitterBufferPacket in{};
  in.data = reinterpret_cast<char*>(raw);
  in.len = sizeof(Queued);
  in.timestamp = timestamp;
  in.span = kFrameSpan;
  jitter_buffer_put(m_Buffer, &in);
}

void VoiceJitter::freePassedOver() {
  // The flush hands every packet the library holds to destroyQueued; what is
  // left here was never taken by it.
  jitter_buffer_reset(m_Buffer);
  // Clearing before the reset would leave the library with pointers to freed records.
  m_Owned.clear();
}

VoiceJitter::Fetched VoiceJitter::get() {
  Fetched out;
  JitterBufferPacket got{};
  spx_int32_t offset = 0;
  const int status = jitter_buffer_get(m_Buffer, &got, kFrameSpan, &offset);
  out.timestamp = got.timestamp;
  if (status == JITTER_BUFFER_OK) {
    out.status = PACKET;
    auto found = m_Owned.find(reinterpret_cast<Queued*>(got.data));
    if (found != m_Owned.end()) {
      // The library has given up its pointer without calling destroyQueued, so the record is
      // erased here, once its packet is moved out.
      out.packet = std::move(found->second->packet);
      m_Owned.erase(found);
    } else {
      out.status = MISSING;
    }
  } else {
    // Library errors count as MISSING too.
    out.status = status == JITTER_BUFFER_INSERTION ? INSERTED : MISSING;
  }
  return out;
}

int32_t VoiceJitter::bufferedSpan() {
  spx_int32_t count = 0;
  jitter_buffer_ctl(m_Buffer, JITTER_BUFFER_GET_AVAILABLE_COUNT, &count);
  return count * kFrameSpan;
}

void VoiceJitter::setMargin(int32_t margin) {
  spx_int32_t value = margin;
  jitter_buffer_ctl(m_Buffer, JITTER_BUFFER_SET_MARGIN, &value);
}

bool VoiceJitter::updateDelay() {
  JitterBufferPacket none{};
  spx_int32_t offset = 0;
  // A negative result means the playout position moved back: -60 adds one frame, 20 ms, of delay.
  return jitter_buffer_update_delay(m_Buffer, &none, &offset) < 0;
}

// rem is the part of the last pull not yet played, at 60 units per frame; the library judges from
// it whether an arriving packet is late.
void VoiceJitter::remainingSpan(uint32_t rem) { jitter_buffer_remaining_span(m_Buffer, rem); }

void VoiceJitter::tick() { jitter_buffer_tick(m_Buffer); }
