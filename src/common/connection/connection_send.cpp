// Reliable sending of a Connection: packet ids, the per-type send queue, the
// acknowledgement window, the congestion window and the resend time-out.

#include <bit>
#include <cmath>
#include <string>

#include "common/connection/connection.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "Connection";
// The subtraction wraps at 16 bits, so ranges work across the id wrap: base 65534 and id 1 give 3.
// An id behind the base gives a huge offset (base 5, id 4 gives 65535), which the comparisons with
// span then reject.
inline uint16_t offsetFrom(uint16_t base, uint16_t id) { return static_cast<uint16_t>(id - base); }

// Resend time-out: before the first round-trip sample a cautious guess;
// then the smoothed round trip plus this many deviations and a margin for
// the peer's ack delay, grown by the factor per try and, past the ceiling,
// one long wait so a dead peer is not hammered.
constexpr uint32_t kFirstResendTimeoutMs = 500;
constexpr float kResendDeviations = 3.0f;
constexpr float kResendMarginMs = 50.0f;
constexpr double kResendBackoff = 1.4;
constexpr double kResendCeilingMs = 15000.0;
constexpr uint32_t kResendPastCeilingMs = 19000;
}  // namespace

// --- send queue ---------------------------------------------------------------

void Connection::SendQueue::resize(size_t capacity) {
  KL3_ASSERT(std::has_single_bit(capacity), kChannel, "send queue slots are indexed by id & (size - 1)");
  std::vector<SendSlot> fresh(capacity);
  // A slot's index depends on the capacity, so each id has to move: id 9 sits at index 1 of 8
  // slots but at index 9 of 16. The new capacity must not be below span, or two ids would share a
  // slot.
  for (uint32_t i = 0; i < span; ++i) {
    const uint16_t id = static_cast<uint16_t>(base + i);
    fresh[id & (capacity - 1)] = std::move(at(id));
  }
  slots = std::move(fresh);
}

void Connection::clearSendQueues() {
  for (auto& queue : m_SendQueue) queue = SendQueue{};
  m_QueuedCommandBytes = 0;
}

// Takes no lock itself, so the caller must hold the ConnectionLock. For command types it also
// reserves a queue slot, and the id is used up even when that reservation is refused.
Connection::PacketIdResult Connection::nextPacketId(uint8_t packetType) {
  KL3_ASSERT(packetType < m_PacketID.size(), kChannel, "");
  IdState& last = m_PacketID[packetType];
  // When the id wraps to 0 the generation goes up, so the pair of both, which grantVoiceCopy feeds
  // into the key and nonce, stays distinct.
  if (++last.id == 0) ++last.generation;
  if (isResendingPacketType(packetType)) {
    SendQueue& queue = sendQueue(packetType);
    if (queue.span >= kMaxSendSpan) return {};
    // An empty queue may restart at whatever id comes next. Otherwise the new id must directly
    // follow the last one, because a slot is found by its distance from base.
    if (queue.count == 0) {
      queue.base = last.id;
      queue.span = 0;
    } else if (last.id != static_cast<uint16_t>(queue.base + queue.span)) {
      return {};
    }
    if (queue.span >= queue.slots.size() && queue.slots.size() < kMaxSendSpan) {
      queue.resize(queue.slots.empty() ? kSendQueueFirstSlots : queue.slots.size() * 2);
    }
    // The reservation fixes the packet's place in the order before the packet exists.
    // takeNextPacketToSend stops at a reserved slot until storeOutgoingPacket fills it.
    queue.at(last.id).state = SLOT_RESERVED;
    ++queue.span;
    ++queue.count;
  }
  return {last.generation, last.id, true};
}

Connection::PacketIdResult Connection::getNextPacketId(uint8_t packetType) {
  ConnectionLock guard(*this);
  return nextPacketId(packetType);
}

// Gathers id, keys, addresses and socket under one lock, so they all describe the same state of
// the connection. The socket data is handed out as a plain pointer, without ownership.
Connection::VoiceCopyResult Connection::grantVoiceCopy(uint8_t packetType, uint32_t packetSize, bool hasTrailingByte,
                                                       bool unencrypted, uint32_t overhead, VoiceCopyGrant& out) {
  ConnectionLock guard(*this);
  // Before the key exchange no voice key exists: refused before an id is taken.
  if (m_Aborted || m_ShuttingDown || (!unencrypted && !m_Crypto.isCryptoInitComplete())) return VOICE_COPY_REFUSED;
  out.id = nextPacketId(packetType);
  if (!out.id.ok) return VOICE_COPY_NO_PACKET_ID;
  if (unencrypted) {
    out.unencryptedTag = m_Crypto.getUnencryptedTag();
  } else if (!m_Crypto.getPacketKeyNonce(ConnectionCrypto::kServerToClient, out.id.packetId, packetType,
                                         out.id.generation, out.keys)) {
    return VOICE_COPY_REFUSED;
  }
  out.peer = m_Peer;
  out.local = m_LocalInfo;
  out.socketData = m_SocketData.get();
  out.socketId = m_SocketId;
  out.keepTrailingByte = m_AllowVoiceTrailingByte;
  // The statistics count what goes out after a disallowed trailing byte is dropped: a packet of
  // 100 bytes then counts as 99 plus the overhead.
  const uint32_t sent = hasTrailingByte && !m_AllowVoiceTrailingByte ? packetSize - 1 : packetSize;
  const int kind = statisticsKindOf(packetType);
  m_BytesSent[kind] += uint64_t{overhead} + sent;
  m_PacketsSent[kind] += 1;
  return VOICE_COPY_GRANTED;
}

// Holding the lock throughout keeps other threads from taking ids in between, so the caller can
// count up from the returned first id. A failure doesn't stop the loop, and ok is true only if
// each id was granted. A count of 0 still takes one id.
Connection::PacketIdResult Connection::getNextPacketIds(uint8_t packetType, uint32_t count) {
  ConnectionLock guard(*this);
  PacketIdResult first = nextPacketId(packetType);
  bool ok = first.ok;
  for (uint32_t i = 1; i < count; ++i) ok = nextPacketId(packetType).ok && ok;
  first.ok = ok;
  return first;
}

// Charged on storing and taken off again on sending, so a packet's held bytes must not change
// while it is queued, or the total would drift.
uint64_t Connection::queuedCharge(const OutgoingResendingPacket& packet) {
  return packet.heldBytes() + 2 * sizeof(SendSlot);
}

// Takes ownership only when it returns stored; otherwise the packet stays with the caller. After
// overLimit the slot remains reserved, so the same id can be tried again, while later ids wait
// behind it.
Connection::StoreResult Connection::storeOutgoingPacket(std::unique_ptr<OutgoingResendingPacket>& packet,
                                                        uint64_t queueLimitBytes) {
  ConnectionLock guard(*this);
  const uint8_t type = packet->getType();
  const uint16_t id = packet->getPacketId();
  if (!isResendingPacketType(type)) return StoreResult::refused;
  SendQueue& queue = sendQueue(type);
  const bool outside = offsetFrom(queue.base, id) >= queue.span || queue.count == 0;
  SendSlot* slot = outside ? nullptr : &queue.at(id);
  if (slot == nullptr || slot->state != SLOT_RESERVED || slot->packet) {
    logMessage("Tried to store a packet that was either reserved, or already stored " + std::to_string(type) + " " +
                   std::to_string(id) + " " + (outside ? "1" : "0") + " " + (slot && slot->packet ? "1" : "0"),
               LOG_ERROR, kChannel, 0);
    return StoreResult::refused;
  }
  const uint64_t charge = queuedCharge(*packet);
  // Bytes already sent but not yet acknowledged count against the limit too. Reaching the limit
  // exactly is still accepted.
  if (m_QueuedCommandBytes + m_BytesInFlight + charge > queueLimitBytes) return StoreResult::overLimit;
  const auto* command = dynamic_cast<const OutgoingCommandPacket*>(packet.get());
  const bool closeAfter = command != nullptr && command->m_CloseAfter;
  slot->state = SLOT_STORED;
  slot->packet = std::move(packet);
  m_QueuedCommandBytes += charge;
  // Shutdown starts only once the closing command has its place in the queue; a refused or
  // over-limit one doesn't trigger it.
  if (closeAfter) beginShutdown();
  return StoreResult::stored;
}

uint64_t Connection::getQueuedCommandBytes() const {
  ConnectionLock guard(*this);
  return m_QueuedCommandBytes;
}

// Hands out packets strictly in id order and returns null when the front one isn't stored yet or a
// window has no room. It changes shared state without locking, so the caller must hold the
// ConnectionLock.
std::unique_ptr<OutgoingResendingPacket> Connection::takeNextPacketToSend(uint8_t packetType) {
  if (!isResendingPacketType(packetType)) return nullptr;
  SendQueue& queue = sendQueue(packetType);
  if (queue.count == 0) return nullptr;
  SendSlot& first = queue.at(queue.base);
  if (first.state != SLOT_STORED) return nullptr;
  if (ackWindow(packetType).span >= kAckWindow) return nullptr;
  const uint32_t size = first.packet->getPacketSize();
  // The whole packet must fit: with a window of 3000 and 2600 bytes in flight, 400 bytes may go
  // but 500 must wait.
  if (m_CongestionWindow < m_BytesInFlight + size) return nullptr;

  std::unique_ptr<OutgoingResendingPacket> packet = std::move(first.packet);
  first.state = SLOT_EMPTY;
  --queue.count;
  m_QueuedCommandBytes -= queuedCharge(*packet);
  while (queue.span > 0 && queue.at(queue.base).state == SLOT_EMPTY) {
    ++queue.base;
    --queue.span;
  }
  if (queue.count == 0) {
    // Swapping with an empty vector gives the memory back, which clear() would not. The reference
    // named first points into these slots, so it must not be used after the swap or the resize
    // below.
    std::vector<SendSlot>().swap(queue.slots);
  } else if (queue.slots.size() >= 2 * kSendQueueFirstSlots &&
             queue.slots.size() >= kSendQueueShrinkRatio * static_cast<size_t>(queue.span)) {
    queue.resize(queue.slots.size() / 2);
  }
  m_BytesInFlight += size;
  return packet;
}

// --- acknowledgement window ---------------------------------------------------------

Connection::AckSlot* Connection::AckWindow::find(uint16_t id) {
  if (count == 0 || offsetFrom(base, id) >= span) return nullptr;
  AckSlot& slot = slots[id & (slots.size() - 1)];
  // An id inside the span may already be acknowledged out of order: with 10, 11 and 12 sent and 11
  // acknowledged, 11 is still in range but no longer present.
  return slot.present ? &slot : nullptr;
}

// Only makes room and returns the slot; the caller fills it and raises span. The reference holds
// until the next growth replaces the slots.
Connection::AckSlot& Connection::AckWindow::append(uint16_t id) {
  if (span >= slots.size()) {
    // Doubles (from 8) and puts the ids in flight at their new slots.
    std::vector<AckSlot> grown(slots.empty() ? kAckRingFirstSlots : slots.size() * 2);
    for (uint32_t i = 0; i < span; ++i) {
      const auto at = static_cast<uint16_t>(base + i);
      grown[at & (grown.size() - 1)] = slots[at & (slots.size() - 1)];
    }
    slots.swap(grown);
  }
  return slots[id & (slots.size() - 1)];
}

const Connection::AckSlot* Connection::AckWindow::find(uint16_t id) const {
  return const_cast<AckWindow*>(this)->find(id);
}

void Connection::AckWindow::clear() {
  release();
  base = 0;
  count = 0;
  span = 0;
}

// The index relies on the resending types being numbered consecutively from COMMAND on.
Connection::SendQueue& Connection::sendQueue(uint8_t type) {
  KL3_ASSERT(isResendingPacketType(type), kChannel, "only commands are queued");
  return m_SendQueue[type - COMMAND];
}

Connection::AckWindow& Connection::ackWindow(uint8_t type) {
  KL3_ASSERT(isResendingPacketType(type), kChannel, "only commands wait for an acknowledgement");
  return m_AckWaitIterList[type - COMMAND];
}

const Connection::AckWindow& Connection::ackWindow(uint8_t type) const {
  KL3_ASSERT(isResendingPacketType(type), kChannel, "only commands wait for an acknowledgement");
  return m_AckWaitIterList[type - COMMAND];
}

void Connection::clearAckWindow(uint8_t type) {
  if (isResendingPacketType(type)) ackWindow(type).clear();
}

// The entries in m_Resends are not touched here. takeDueResend drops them when they come due, as
// nothing waits for them any more.
void Connection::clearAckWaitLists() {
  ConnectionLock guard(*this);
  for (auto& window : m_AckWaitIterList) window.clear();
  m_BytesInFlight = 0;
}

void Connection::addAckWait(uint8_t packetType, uint16_t packetId, ResendList::iterator it) {
  ConnectionLock guard(*this);
  AckWindow& window = ackWindow(packetType);
  KL3_ASSERT(window.find(packetId) == nullptr, kChannel, "");
  const bool full = window.span >= kAckWindow;
  if (!full && window.count == 0) {
    window.base = packetId;
    window.span = 0;
  }
  // Not a failure a caller could handle: takeNextPacketToSend hands out a
  // packet only while the window has room, and the ids come from this
  // connection's own counter in order. A miss is a broken invariant, so it
  // ends the process (CRITICAL, with a crash dump) rather than letting a
  // packet go out that would never be resent.
  if (full || packetId != static_cast<uint16_t>(window.base + window.span)) {
    logMessage(" m_AckWaitIterList[packetType].push_back failed for packet id " + std::to_string(packetId) + " type " +
                   std::to_string(packetType) + " " + (full ? "1" : "0") + " " +
                   std::to_string(static_cast<uint16_t>(window.base + window.span)),
               LOG_CRITICAL, kChannel, 0);
    return;
  }
  AckSlot& slot = window.append(packetId);
  slot.present = true;
  slot.it = it;
  ++window.span;
  ++window.count;
}

bool Connection::isWaitingForAck(uint8_t packetType, uint16_t packetId) const {
  ConnectionLock guard(*this);
  return isResendingPacketType(packetType) && ackWindow(packetType).find(packetId) != nullptr;
}

// Reads the packet size through the stored iterator, so the resend entry must still exist;
// removeAcked erases it only afterwards. A duplicate acknowledgement finds no slot and returns
// false, so it can't grow the congestion window twice. removeAcked already holds the lock, so
// ConnectionLock has to nest within a thread.
bool Connection::ackReceived(uint8_t packetType, uint16_t packetId, ResendList::iterator& out) {
  ConnectionLock guard(*this);
  KL3_ASSERT(isResendingPacketType(packetType), kChannel, "");
  AckWindow& window = ackWindow(packetType);
  AckSlot* slot = window.find(packetId);
  if (slot == nullptr) return false;
  out = slot->it;
  const uint32_t size = out->packet ? out->packet->getPacketSize() : 0;
  m_BytesInFlight = m_BytesInFlight > size ? m_BytesInFlight - size : 0;

  uint64_t grown;
  // Below the threshold each acknowledgement adds the full packet size. Above it the step is size
  // squared over the window: 500 bytes at a window of 10000 add 25, and a step that rounds down to
  // 0 becomes 1 so growth never stalls.
  if (m_CongestionWindow < m_SlowStartThreshold) {
    grown = uint64_t{m_CongestionWindow} + size;
  } else {
    const uint64_t step = uint64_t{size} * size / m_CongestionWindow;
    grown = uint64_t{m_CongestionWindow} + (step > 0 ? step : 1);
  }
  m_CongestionWindow = static_cast<uint32_t>(grown > kMaxCongestionWindow ? kMaxCongestionWindow : grown);

  releaseAckSlot(window, *slot);
  return true;
}

// The base moves only past a gap-free run of acknowledged ids. With 10, 11 and 12 waiting,
// acknowledging 11 leaves the span at 3; acknowledging 10 then moves the base to 12 and the span
// to 1.
void Connection::releaseAckSlot(AckWindow& window, AckSlot& slot) {
  slot.present = false;
  --window.count;
  while (window.span > 0 && !window.slots[window.base & (window.slots.size() - 1)].present) {
    ++window.base;
    --window.span;
  }
  if (window.count == 0) window.release();
}

void Connection::forgetAckWait(uint8_t packetType, uint16_t packetId) {
  ConnectionLock guard(*this);
  if (!isResendingPacketType(packetType)) return;
  AckWindow& window = ackWindow(packetType);
  if (AckSlot* slot = window.find(packetId)) releaseAckSlot(window, *slot);
}

bool Connection::resendAckWait(uint8_t packetType, uint16_t packetId, ResendList::iterator it) {
  ConnectionLock guard(*this);
  if (!isResendingPacketType(packetType)) return false;
  AckSlot* slot = ackWindow(packetType).find(packetId);
  if (slot == nullptr) return false;
  slot->it = it;
  // Cuts the window once per burst of losses. With a window of 12000 and 9000 bytes in flight the
  // threshold becomes 6000 and the window one datagram limit; if that is below 9000, further
  // resends skip the cut until the window covers the bytes in flight again.
  if (m_CongestionWindow >= m_BytesInFlight) {
    m_SlowStartThreshold = m_CongestionWindow / 2;
    m_CongestionWindow = datagramLimit();
  }
  return true;
}

bool Connection::isCommandWindowFull() const {
  ConnectionLock guard(*this);
  return ackWindow(COMMAND).span >= kAckWindow || ackWindow(COMMAND_LOW).span >= kAckWindow;
}

// Without a sample the waits run 500, 700, 980 ms and so on; try 10 gives about 14462, and try 11
// would pass the ceiling and becomes 19000. With a round trip of 40 and a deviation of 10 the base
// is 40 + 30 + 50 = 120 ms, and try 2 waits 235.
uint32_t Connection::getResendTimeout(uint32_t tries) const {
  ConnectionLock guard(*this);
  uint32_t base = kFirstResendTimeoutMs;
  if (m_RttValid)
    base = static_cast<uint32_t>(static_cast<float>(m_Rtt) + kResendDeviations * m_RttDeviation + kResendMarginMs);
  const double timeout = base * std::pow(kResendBackoff, static_cast<double>(tries));
  return timeout > kResendCeilingMs ? kResendPastCeilingMs : static_cast<uint32_t>(timeout);
}

uint32_t Connection::getCongestionWindow() const {
  ConnectionLock guard(*this);
  return m_CongestionWindow;
}
uint32_t Connection::getBytesInFlight() const {
  ConnectionLock guard(*this);
  return m_BytesInFlight;
}
// In bytes; it decides in ackReceived between growth by whole packets and growth by small steps.
uint32_t Connection::getSlowStartThreshold() const {
  ConnectionLock guard(*this);
  return m_SlowStartThreshold;
}
