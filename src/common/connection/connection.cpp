/*
 * Keeps the state of one client's connection: peer address, packet ids, stored commands, pings,
 * loss and byte counters. receivedPacket takes an arriving packet's type, id and size into the
 * counters and the id state, from which getIncomingGeneration derives the generation of an id.
 * Commands enter through storeIncomingCommand in whatever order they arrive, and
 * getNextIncomingCommand hands them out in id order, one at a time until commandProcessed. Methods
 * that take the connection lock call each other while holding it, so it has to be re-entrant; the
 * packet cache has a lock of its own.
 */
#include "common/connection/connection.h"

#include <cmath>
#include <exception>

#include "common/ids/error_codes.h"
#include "common/variables/connection_properties.h"
#include "log/log.h"

namespace {
constexpr const char* kChannel = "Connection";

// Distance from b to a on the 16-bit id circle, positive when a is ahead: a = 2, b = 65534 gives
// 4, and swapped it gives -4. A plain comparison would go wrong at each wrap.
inline int16_t signedDiff(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }
// Any type but COMMAND lands on 1, so callers that may get other types test isResendingPacketType
// first.
inline int commandIndex(uint8_t type) { return type == COMMAND ? 0 : 1; }
}  // namespace

// Members initialise in declaration order, so m_Clock has to be declared before the members that
// read it, and m_CreatedMs before those that copy it. As m_LastAddressChange starts at now, a new
// connection also ignores other senders for the first kAddressChangeHoldSeconds.
Connection::Connection(uint64_t socketId, std::shared_ptr<GenericSocketData> socketData, const PeerEndpoint& peer,
                       ConnectionClock clock)
    : m_SocketId(socketId),
      m_SocketData(std::move(socketData)),
      m_Peer(peer),
      m_Clock(std::move(clock)),
      m_LastAddressChange(m_Clock.wallSeconds()),
      m_CreatedMs(m_Clock.steadyMs()),
      m_LastReceiveMs(m_CreatedMs),
      m_CongestionWindow(get_packet_mtu(peer.address().is_v6())),  // one full datagram to start
      m_Bandwidth(static_cast<uint32_t>(m_BytesReceived.size()), kHistorySeconds, m_CreatedMs) {
  resetPacketState();
}

Connection::~Connection() = default;

void Connection::resetPacketState() {
  ConnectionLock guard(*this);
  for (int type = 0; type < kPacketTypeCount; ++type) {
    clearAckWindow(static_cast<uint8_t>(type));
    m_PacketID[type] = IdState{};
    m_IncomingID[type] = IdState{};
    // All bits set means "arrived", so the ids before the first packet do not count as lost when
    // they are shifted out.
    m_ReceiveWindow[type] = (1u << kReceiveWindow) - 1;
  }
  for (SendQueue& queue : m_SendQueue) queue = SendQueue{};
  for (int i = 0; i < 2; ++i) {
    m_LastProcessedId[i] = kIdBeforeFirst;
    m_SortedPacketList[i].clear();
    m_FragmentScan[i].reset();
    m_Busy[i] = false;
  }
  // Has to go to 0 together with the lists cleared above, as it is the sum of the sizes stored in
  // them.
  m_StoredCommandBytes = 0;
  m_Crypto.clearKeyCaches();
}

// The id is given once: the assertion wants none set before and a new one other than 0, since 0
// means the connection is still pending.
void Connection::setClientID(uint16_t clientID) {
  ConnectionLock guard(*this);
  KL3_ASSERT(m_iClientID == 0 && clientID != 0, kChannel, "");
  m_iClientID = clientID;
  clearAckWaitLists();
}

uint16_t Connection::getClientID() const {
  ConnectionLock guard(*this);
  return m_iClientID;
}

bool Connection::hasClientID() const { return getClientID() != 0; }

std::shared_ptr<GenericSocketData> Connection::getSocketData() const { return m_SocketData; }

bool Connection::isIpv6() const {
  ConnectionLock guard(*this);
  return m_Peer.address().is_v6();
}

// Returns a copy, because receivedPacket may replace m_Peer as soon as the lock is released.
PeerEndpoint Connection::getPeerAddress() const {
  ConnectionLock guard(*this);
  return m_Peer;
}

std::optional<LocalPacketInfo> Connection::getLocalPacketInfo() const {
  ConnectionLock guard(*this);
  return m_LocalInfo;
}

void Connection::setLocalPacketInfo(const LocalPacketInfo& local) {
  ConnectionLock guard(*this);
  m_LocalInfo = local;
}

// Takes no lock although receivedPacket can change m_Peer, so the caller has to hold the
// connection lock.
uint32_t Connection::datagramLimit() const { return get_packet_mtu(m_Peer.address().is_v6()); }

// --- lifecycle ----------------------------------------------------------------

void Connection::beginShutdown() {
  ConnectionLock guard(*this);
  m_ShutdownStartMs = m_Clock.steadyMs();
  m_ShuttingDown = true;
  for (int type = 0; type < kPacketTypeCount; ++type) {
    // The COMMAND window is kept, as isShutdownComplete waits for it to drain.
    if (type != COMMAND) clearAckWindow(static_cast<uint8_t>(type));
  }
  m_BytesInFlight = 0;
}

void Connection::abortConnection(AbortReason reason) {
  ConnectionLock guard(*this);
  // The first reason wins; this test has to come before m_Aborted is set.
  if (!m_Aborted) m_AbortReason = reason;
  m_Aborted = true;
  m_ShutdownStartMs = m_Clock.steadyMs();
  m_ShuttingDown = true;
  clearAckWaitLists();
  clearSendQueues();
}

bool Connection::isShuttingDown() const {
  ConnectionLock guard(*this);
  return m_ShuttingDown;
}

bool Connection::isAborted() const {
  ConnectionLock guard(*this);
  return m_Aborted;
}

Connection::AbortReason Connection::getAbortReason() const {
  ConnectionLock guard(*this);
  return m_AbortReason;
}

// Tells whether an orderly shutdown has drained its commands; an aborted connection never reports
// completion here. One entry may remain if it is the one found under 0 with generation 0. The
// generation is checked because ids wrap: a later packet with the same id has a higher generation
// and still holds completion back.
bool Connection::isShutdownComplete() const {
  ConnectionLock guard(*this);
  if (!m_ShuttingDown || m_Aborted) return false;
  const AckWindow& window = ackWindow(COMMAND);
  if (window.count == 0) return true;
  if (window.count != 1) return false;
  const AckSlot* first = window.find(0);
  return first != nullptr && first->it->packet && first->it->packet->getGeneration() == 0;
}

// receivedPacket does not refresh this stamp, so isReceiveTimedOut relies on this being called for
// received traffic.
void Connection::setLastReceiveTime() {
  ConnectionLock guard(*this);
  m_LastReceiveMs = m_Clock.steadyMs();
}

bool Connection::isReceiveTimedOut() const {
  ConnectionLock guard(*this);
  const uint64_t now = m_Clock.steadyMs();
  // A clock reading earlier than the last receive counts as a timeout too; otherwise the
  // connection would linger until the clock had caught up.
  return now >= m_LastReceiveMs + kReceiveTimeoutMs || now < m_LastReceiveMs;
}

uint64_t Connection::getShutdownStartMs() const {
  ConnectionLock guard(*this);
  return m_ShutdownStartMs;
}

std::string Connection::toString() const {
  ConnectionLock guard(*this);
  std::string text = m_iClientID != 0 ? "Accepted" : "Pending";
  text += " Connection";
  if (m_iClientID != 0) text += "(" + std::to_string(m_iClientID) + ")";
  text += ", to: " + m_Peer.address().to_string() + ":" + std::to_string(m_Peer.port()) +
          ", socketID: " + std::to_string(m_SocketId);
  if (m_ShuttingDown) {
    text += ", timeSinceShutdown = " + std::to_string(m_ShutdownStartMs) +
            ", currentTime = " + std::to_string(m_Clock.steadyMs()) +
            ", #COMMAND Waiters: " + std::to_string(ackWindow(COMMAND).count);
  }
  return text;
}

void Connection::setAllowVoiceTrailingByte(bool allow) {
  ConnectionLock guard(*this);
  m_AllowVoiceTrailingByte = allow;
}
bool Connection::allowVoiceTrailingByte() const {
  ConnectionLock guard(*this);
  return m_AllowVoiceTrailingByte;
}
void Connection::setAllowCompression(bool allow) {
  ConnectionLock guard(*this);
  m_AllowCompression = allow;
}
bool Connection::allowCompression() const {
  ConnectionLock guard(*this);
  return m_AllowCompression;
}
int32_t Connection::getHandshakeStep() const {
  ConnectionLock guard(*this);
  return m_HandshakeStep;
}
void Connection::setHandshakeStep(int32_t step) {
  ConnectionLock guard(*this);
  m_HandshakeStep = step;
}
void Connection::setPendingHandshake(std::any record) {
  ConnectionLock guard(*this);
  m_PendingHandshake = std::move(record);
}
std::any Connection::takePendingHandshake() {
  ConnectionLock guard(*this);
  std::any record = std::move(m_PendingHandshake);
  // A moved-from std::any may still hold something, so the reset is what makes a second call
  // return an empty record.
  m_PendingHandshake.reset();
  return record;
}

// --- receiving ----------------------------------------------------------------

void Connection::countLoss(uint8_t type, bool lost) {
  const int kind = statisticsKindOf(type);
  // Entry 3 is the total over all kinds, so a packet feeds its own kind and the total. Each result
  // moves the average by 0.5 %, which keeps it between 0 and 1: from 0, one loss gives 0.005, and
  // one arrival after it 0.004975.
  for (int index : {kind, 3}) {
    m_ClientToServerLoss[index] = m_ClientToServerLoss[index] * 0.995f + (lost ? 0.005f : 0.0f);
  }
}

// Counts the packet first, so that even one ignored for its sender address shows up in the
// statistics. Then it settles the address and finally moves the id state. An unknown type returns
// RECEIVED_OK without being counted.
int Connection::receivedPacket(uint8_t type, uint16_t packetId, uint32_t byteCount, const PeerEndpoint& sender,
                               const std::optional<LocalPacketInfo>& local) {
  try {
    ConnectionLock guard(*this);
    if (type >= kPacketTypeCount) return RECEIVED_OK;
    const int kind = statisticsKindOf(type);
    m_PacketsReceived[kind] += 1;
    m_BytesReceived[kind] += byteCount;

    int result = RECEIVED_OK;
    if (sender != m_Peer) {
      const int64_t now = m_Clock.wallSeconds();
      // Leaving here keeps the ids and the loss window untouched, so a packet from an unaccepted
      // address cannot push them forward.
      if (std::llabs(now - m_LastAddressChange) < kAddressChangeHoldSeconds) return RECEIVED_IGNORED;
      m_Peer = sender;
      m_LastAddressChange = now;
      result = RECEIVED_NEW_ADDRESS;
    }
    if (local) m_LocalInfo = local;

    IdState& incoming = m_IncomingID[type];
    // Resending types only track the highest id. Gaps are not counted as loss, since the missing
    // packets are sent again.
    if (isResendingPacketType(type)) {
      if (signedDiff(packetId, incoming.id) > 0) {
        // Ahead on the circle but smaller as a number means the id has wrapped: after 65530, id 3
        // is 9 ahead and starts the next generation.
        if (packetId < incoming.id) ++incoming.generation;
        incoming.id = packetId;
      }
    } else {
      uint16_t& window = m_ReceiveWindow[type];
      // Steps through every id up to the new one, one shift each. Going from 10 to 13 shifts three
      // times and leaves 11 and 12 as zero bits; they count as lost only if still zero when they
      // drop out at bit 0, which gives late packets time to arrive.
      while (signedDiff(packetId, incoming.id) > 0) {
        countLoss(type, (window & 1u) == 0);
        window = static_cast<uint16_t>(window >> 1);  // the newest id starts as not arrived
        if (++incoming.id == 0) ++incoming.generation;
      }
      const int behind = -signedDiff(packetId, incoming.id);  // 0 = the newest
      if (behind >= 0 && behind < static_cast<int>(kReceiveWindow)) {
        // The newest id owns the top bit and each older one the bit below, so a late packet fills
        // its own gap. One older than the window changes nothing.
        window = static_cast<uint16_t>(window | (1u << (kReceiveWindow - 1 - static_cast<size_t>(behind))));
      }
    }
    return result;
  } catch (const std::exception& e) {
    logMessage(std::string("exception in receivedPacket ") + e.what(), LOG_ERROR, kChannel, 0);
    return RECEIVED_EXCEPTION;
  }
}

// Works out the generation of a 16-bit id relative to the highest one received, without changing
// any state, so the answer is the same before and after receivedPacket has taken the packet.
// Returns -1 for an unknown type, an id that is too old, or one from before generation 0.
int32_t Connection::getIncomingGeneration(uint16_t packetId, uint8_t type) const {
  ConnectionLock guard(*this);
  if (type >= kPacketTypeCount) return -1;
  if (isResendingPacketType(type)) {
    const uint16_t reference = m_LastProcessedId[commandIndex(type)];
    // Measured from the last processed command, not the highest received, because commands may
    // wait in the queue for a gap to fill. An id exactly kLateArrivalIds behind is refused here,
    // while the other types still accept that distance.
    if (static_cast<int16_t>(static_cast<uint16_t>(packetId - reference + kLateArrivalIds)) <= 0) {
      m_DiscardWarnings.log("Resending packet missed arrival window");
      return -1;
    }
  } else if (static_cast<int16_t>(static_cast<uint16_t>(packetId - m_IncomingID[type].id + kLateArrivalIds)) < 0) {
    return -1;
  }
  const IdState& highest = m_IncomingID[type];
  const int16_t d = signedDiff(packetId, highest.id);
  // Larger as a number yet behind means the id is from before the wrap: with highest id 3 in
  // generation 5, id 65534 is 5 behind and belongs to generation 4.
  if (packetId > highest.id && d < 0) return highest.generation <= 0 ? -1 : highest.generation - 1;
  // The reverse case, a packet that is the first past the wrap: with highest id 65534 in
  // generation 5, id 2 is 4 ahead and belongs to generation 6.
  if (packetId < highest.id && d > 0) return highest.generation + 1;
  return highest.generation;
}

bool Connection::canStoreIncomingCommand(uint8_t type, uint16_t packetId, uint32_t size) const {
  ConnectionLock guard(*this);
  if (!isResendingPacketType(type)) return false;
  const int index = commandIndex(type);
  if (signedDiff(packetId, m_LastProcessedId[index]) <= 0) return false;
  if (m_SortedPacketList[index].count(packetId) != 0) return false;
  // The next command in order always fits, so the queue cannot jam.
  if (packetId == static_cast<uint16_t>(m_LastProcessedId[index] + 1)) return true;
  return m_StoredCommandBytes + size <= kMaxStoredCommandBytes;
}

// Tells a repeated command from one refused for lack of room; canStoreIncomingCommand returns
// false for both.
bool Connection::isDuplicateCommand(uint8_t type, uint16_t packetId) const {
  ConnectionLock guard(*this);
  if (!isResendingPacketType(type)) return false;
  const int index = commandIndex(type);
  return signedDiff(packetId, m_LastProcessedId[index]) <= 0 || m_SortedPacketList[index].count(packetId) != 0;
}

void Connection::setLastProcessedCommandId(uint8_t type, uint16_t packetId) {
  ConnectionLock guard(*this);
  if (isResendingPacketType(type)) m_LastProcessedId[commandIndex(type)] = packetId;
}

// Takes ownership in either case: a packet that is refused is destroyed on return.
bool Connection::storeIncomingCommand(std::unique_ptr<IncomingPacket> packet, uint8_t type, uint16_t packetId) {
  ConnectionLock guard(*this);
  if (!packet || !canStoreIncomingCommand(type, packetId, packet->getPacketSize())) return false;
  // Added before the move below, which leaves `packet` null.
  m_StoredCommandBytes += packet->getPacketSize();
  m_SortedPacketList[commandIndex(type)].emplace(packetId, std::move(packet));
  return true;
}

// Returns the next command in id order, or nullptr while it is missing, incomplete, or the
// previous one is still being processed. Each of the two resending queues has its own position and
// busy flag, so one does not hold up the other.
std::unique_ptr<IncomingPacket> Connection::getNextIncomingCommand(uint8_t type) {
  ConnectionLock guard(*this);
  if (!isResendingPacketType(type)) return nullptr;
  const int index = commandIndex(type);
  if (m_Busy[index]) return nullptr;
  auto& stored = m_SortedPacketList[index];
  const uint16_t next = static_cast<uint16_t>(m_LastProcessedId[index] + 1);
  auto it = stored.find(next);
  if (it == stored.end()) return nullptr;

  std::unique_ptr<IncomingPacket> command;
  if (it->second->hasFlag(kFlagFragmented)) {
    // A run: walk on from where an earlier call found it complete.
    uint16_t id = m_FragmentScan[index].value_or(next);
    uint16_t last = next;
    bool complete = false;
    for (;;) {
      auto f = stored.find(id);
      if (f == stored.end()) break;
      // Only the first and the last packet of a run carry the fragment flag. With 5 flagged, 6 and
      // 7 plain and 8 flagged, the run ends at 8; the first packet is excluded because its own
      // flag would end the run at once.
      if (id != next && f->second->hasFlag(kFlagFragmented)) {
        last = id;
        complete = true;
        break;
      }
      id = static_cast<uint16_t>(id + 1);
      if (id == next) break;  // every id stored, none ends the run
    }
    if (!complete) {
      // Remembers the first missing id, so the next call resumes there instead of walking a long
      // run again. The packets before it stay stored until the run is complete.
      m_FragmentScan[index] = id;
      return nullptr;
    }
    m_FragmentScan[index].reset();
    std::list<std::unique_ptr<IncomingPacket>> run;
    // Counts through the ids rather than the container's order, so a run crossing from 65535 to 0
    // is joined correctly. The end is tested after the step for the same reason: `i <= last` would
    // fail at the wrap.
    for (uint16_t i = next;; i = static_cast<uint16_t>(i + 1)) {
      auto f = stored.find(i);
      m_StoredCommandBytes -= f->second->getPacketSize();
      run.push_back(std::move(f->second));
      stored.erase(f);
      if (i == last) break;
    }
    m_LastProcessedId[index] = last;
    command = std::make_unique<IncomingPacket>(run, &m_DiscardWarnings);
    // The run is already consumed and m_Busy is not set, so an empty result is skipped and the
    // next call goes on with the id after `last`.
    if (command->getPacketSize() == 0) return nullptr;
  } else {
    command = std::move(it->second);
    // Subtracted before decompress() can alter the size, so that exactly what storeIncomingCommand
    // added is taken off.
    m_StoredCommandBytes -= command->getPacketSize();
    stored.erase(it);
    m_LastProcessedId[index] = next;
    command->decompress();
  }
  // Set only when a command is really handed out; until commandProcessed clears it, this queue
  // yields nothing more.
  m_Busy[index] = true;
  return command;
}

void Connection::commandProcessed(uint8_t type) {
  ConnectionLock guard(*this);
  m_Busy[commandIndex(type)] = false;
}

// Ownership passes only on true. On false the caller still holds the packet, be it null, cached
// before, or refused because the cache is full. takeCachedPackets leaves the mark set, so a packet
// taken from the cache does not go back in.
bool Connection::cachePacket(std::unique_ptr<IncomingPacket>& packet) {
  if (!packet || packet->isInCache()) return false;
  LockGuard guard(m_CacheLock);
  if (m_PacketCache.size() >= kMaxCachedPackets) {
    m_DiscardWarnings.log("packet dropped because max packet cache size reached");
    return false;
  }
  packet->setInCache(true);
  m_PacketCache.push_back(std::move(packet));
  return true;
}

// Moves the whole list out under the cache lock, so the caller can work through the packets
// without holding it.
std::list<std::unique_ptr<IncomingPacket>> Connection::takeCachedPackets() {
  LockGuard guard(m_CacheLock);
  return std::move(m_PacketCache);
}

// --- pings ----------------------------------------------------------------------

void Connection::pingSent(uint16_t pingId) {
  ConnectionLock guard(*this);
  m_OutstandingPings.emplace_back(pingId, m_Clock.steadyMs());
}

// Pings are appended as they are sent, so the oldest is in front and the first one still within
// its time ends the loop.
void Connection::expireOutstandingPings(uint64_t nowMs) {
  ConnectionLock guard(*this);
  while (!m_OutstandingPings.empty()) {
    const uint64_t sentMs = m_OutstandingPings.front().second;
    // A send time later than nowMs counts as expired as well, so a clock that was set back cannot
    // keep a ping waiting.
    if (sentMs + kPingAnswerTimeoutMs > nowMs && sentMs <= nowMs) break;
    m_OutstandingPings.pop_front();
    ++m_UnansweredPings;
  }
}

void Connection::receivedPong(uint16_t pingId) {
  ConnectionLock guard(*this);
  for (auto it = m_OutstandingPings.begin(); it != m_OutstandingPings.end(); ++it) {
    if (it->first > pingId) return;
    if (it->first == pingId) {
      const uint64_t elapsed = m_Clock.steadyMs() - it->second;
      // A slow answer is left out of the round trip figures but still resets the unanswered count
      // below. If the clock went back, the unsigned difference becomes huge and is dropped here
      // too.
      if (elapsed < kMaxPingSampleMs) addPingSample(static_cast<uint32_t>(elapsed));
      m_UnansweredPings = 0;
      m_OutstandingPings.erase(it);
      return;
    }
  }
}

// Keeps the last MAXPINGS samples in a ring with running sums, so mean and deviation need no pass
// over the samples. For 10, 20 and 30 the sum is 60 and the square sum 1400: the mean is 20, the
// variance (1400 - 60 * 20) / 3 = 66.7 and the deviation about 8.2.
void Connection::addPingSample(uint32_t elapsedPongTime) {
  ConnectionLock guard(*this);
  uint32_t& slot = m_PingData[m_PingDataNext];
  // Once the ring is full, the slot to write next is the oldest sample, which has to leave both
  // sums before it is overwritten.
  if (m_PingDataCount == MAXPINGS) {
    const uint32_t oldest = slot;  // the new sample takes its place
    KL3_ASSERT(m_PingDataSum >= oldest, kChannel, "");
    m_PingDataSum -= oldest;
    m_PingDataSquareSum -= oldest * oldest;
  } else {
    ++m_PingDataCount;
  }
  slot = elapsedPongTime;
  m_PingDataNext = (m_PingDataNext + 1) % MAXPINGS;
  m_PingDataSum += elapsedPongTime;
  m_PingDataSquareSum += elapsedPongTime * elapsedPongTime;
  const float n = static_cast<float>(m_PingDataCount);
  const float sum = static_cast<float>(m_PingDataSum);
  m_Rtt = static_cast<int32_t>(sum / n);
  // Rounding can push the variance just below zero; a root of that is NaN.
  const float variance = (static_cast<float>(m_PingDataSquareSum) - sum * (sum / n)) / n;
  m_RttDeviation = std::sqrt(variance > 0.0f ? variance : 0.0f);
  // The estimate counts as usable from the sixth sample on.
  m_RttValid = m_PingDataCount > 5;
}

int32_t Connection::getUnansweredPingCount() const {
  ConnectionLock guard(*this);
  return m_UnansweredPings;
}
int32_t Connection::getRoundTripTime() const {
  ConnectionLock guard(*this);
  return m_Rtt;
}
bool Connection::hasRoundTripEstimate() const {
  ConnectionLock guard(*this);
  return m_RttValid;
}
float Connection::getRoundTripDeviation() const {
  ConnectionLock guard(*this);
  return m_RttDeviation;
}

// --- crypto ---------------------------------------------------------------------

void Connection::setCryptoMode(int32_t mode) {
  ConnectionLock guard(*this);
  m_Crypto.setCryptoMode(mode);
}

int32_t Connection::getCryptoMode() const {
  ConnectionLock guard(*this);
  return m_Crypto.getCryptoMode();
}

std::string Connection::getClientPublicKey() const {
  ConnectionLock guard(*this);
  return m_Crypto.getClientPublicKey();
}
bool Connection::setSharedIVPart(const uint8_t* bytes, size_t offset, size_t length) {
  ConnectionLock guard(*this);
  return m_Crypto.setSharedIVPart(bytes, offset, length);
}
void Connection::setKeySwitchPacket(uint16_t packetId, int64_t generation) {
  ConnectionLock guard(*this);
  m_Crypto.setKeySwitchPacket(packetId, generation);
}
void Connection::initCrypto(const uint8_t* sharedSecret64, const std::string& clientPublicKey) {
  // Runs under the same lock as the key and nonce lookups, so none of them sees the keys half set
  // up.
  ConnectionLock guard(*this);
  m_Crypto.initCrypto(sharedSecret64, clientPublicKey);
}
bool Connection::isCryptoInitComplete() const {
  ConnectionLock guard(*this);
  return m_Crypto.isCryptoInitComplete();
}
bool Connection::isKeySwitchPacket(uint16_t packetId, int32_t generation) const {
  ConnectionLock guard(*this);
  return m_Crypto.isKeySwitchPacket(packetId, generation);
}
std::array<uint8_t, 8> Connection::getUnencryptedTag() const {
  ConnectionLock guard(*this);
  return m_Crypto.getUnencryptedTag();
}
bool Connection::getPacketKeyNonce(int direction, uint16_t packetId, uint8_t packetType, int32_t generation,
                                   PacketKeyNonce& out) {
  ConnectionLock guard(*this);
  return m_Crypto.getPacketKeyNonce(direction, packetId, packetType, generation, out);
}
PacketKeyNonce Connection::getDecryptKeyNonce(uint16_t packetId, uint8_t packetType, int32_t generation) {
  ConnectionLock guard(*this);
  return m_Crypto.getDecryptKeyNonce(packetId, packetType, generation);
}

// --- statistics -------------------------------------------------------------------

namespace {
uint64_t sumKind(const std::array<uint64_t, 3>& values, int kind) {
  // The byte and packet counters have no total entry, unlike the loss arrays, so it is summed
  // here. An unknown kind gives 0.
  if (kind == KIND_TOTAL) return values[0] + values[1] + values[2];
  return kind >= 0 && kind < 3 ? values[kind] : 0;
}
}  // namespace

void Connection::addSentStatistics(uint8_t packetType, uint64_t bytes, uint64_t packets) {
  ConnectionLock guard(*this);
  const int kind = statisticsKindOf(packetType);
  m_BytesSent[kind] += bytes;
  m_PacketsSent[kind] += packets;
}

// Adds to the counters only; unlike receivedPacket it leaves ids, loss and peer address alone.
void Connection::addReceivedStatistics(uint8_t packetType, uint64_t bytes, uint64_t packets) {
  ConnectionLock guard(*this);
  const int kind = statisticsKindOf(packetType);
  m_BytesReceived[kind] += bytes;
  m_PacketsReceived[kind] += packets;
}

uint64_t Connection::getCreatedMs() const {
  ConnectionLock guard(*this);
  return m_CreatedMs;
}

uint64_t Connection::getPacketsSent(int kind) const {
  ConnectionLock guard(*this);
  return sumKind(m_PacketsSent, kind);
}
uint64_t Connection::getBytesSent(int kind) const {
  ConnectionLock guard(*this);
  return sumKind(m_BytesSent, kind);
}
uint64_t Connection::getPacketsReceived(int kind) const {
  ConnectionLock guard(*this);
  return sumKind(m_PacketsReceived, kind);
}
uint64_t Connection::getBytesReceived(int kind) const {
  ConnectionLock guard(*this);
  return sumKind(m_BytesReceived, kind);
}

// Returns received and sent bytes per second, in that order. `timeSpan` has to be at least 1 and
// below kHistorySeconds, as the calculator asserts.
std::pair<uint64_t, uint64_t> Connection::bandwidthOver(uint32_t timeSpan) const {
  ConnectionLock guard(*this);
  std::pair<uint64_t, uint64_t> total{0, 0};
  for (uint32_t kind = 0; kind < m_BytesReceived.size(); ++kind) {
    // Each kind is cut to whole bytes before adding: 10.7, 20.6 and 0.9 give 30, not 32.
    total.first +=
        static_cast<uint64_t>(m_Bandwidth.getBytesForTimeSpan(timeSpan, kind, BandwidthCalculator::RECEIVED));
    total.second += static_cast<uint64_t>(m_Bandwidth.getBytesForTimeSpan(timeSpan, kind, BandwidthCalculator::SENT));
  }
  return total;
}

std::pair<uint64_t, uint64_t> Connection::getBandwidthLastSecond() const { return bandwidthOver(1); }

// Needs kHistorySeconds above 60. On a connection younger than a minute the average runs from its
// creation.
std::pair<uint64_t, uint64_t> Connection::getBandwidthLastMinute() const { return bandwidthOver(60); }

// Passes cumulative counts. The calculator ignores calls less than a second after its newest
// sample, so calling more often does no harm, while rarer calls stretch the span that a rate
// covers.
void Connection::updateBandwidth(uint64_t nowMs) {
  ConnectionLock guard(*this);
  m_Bandwidth.update(nowMs, m_BytesReceived, m_BytesSent);
}

void Connection::setServerToClientPacketLoss(int kind, float loss) {
  ConnectionLock guard(*this);
  if (kind >= 0 && kind <= 3) m_ServerToClientLoss[kind] = loss;
}

void Connection::markClientReport(uint64_t nowMs) {
  ConnectionLock guard(*this);
  m_ClientReportMs = nowMs;
}

uint64_t Connection::getClientReportMs() const {
  ConnectionLock guard(*this);
  return m_ClientReportMs;
}

float Connection::getClientToServerPacketLoss(int kind) const {
  ConnectionLock guard(*this);
  return kind >= 0 && kind <= 3 ? m_ClientToServerLoss[kind] : 0.0f;
}

float Connection::getServerToClientPacketLoss(int kind) const {
  ConnectionLock guard(*this);
  // An invalid kind gives -1, as getPacketLoss takes a negative value to mean that there is no
  // figure.
  return kind >= 0 && kind <= 3 ? m_ServerToClientLoss[kind] : -1.0f;
}

ResultCode Connection::getPacketLoss(int kind, float& out) const {
  ConnectionLock guard(*this);
  if (kind < 0 || kind > 3) return ERROR_invalid_parameter;
  // Entry 0 stands for the whole report: while it is negative no kind has a combined figure, and
  // `out` stays untouched.
  if (m_ServerToClientLoss[0] < 0) return ERROR_currently_not_possible;
  const float a = m_ClientToServerLoss[kind];
  const float b = m_ServerToClientLoss[kind];
  out = combinePacketLoss(a, b);
  return ERROR_ok;
}

// --- connection properties -----------------------------------------------------------

Variables& Connection::connectionInfo() {
  // Created on first use and kept, so values set earlier survive later calls. Takes no lock; the
  // caller holds it.
  if (!m_ConnectionInfo) m_ConnectionInfo = std::make_unique<Variables>(connectionPropertyPrototype());
  return *m_ConnectionInfo;
}

Variables Connection::getConnectionInfo() {
  using namespace connection_prop;
  ConnectionLock guard(*this);
  Variables& info = connectionInfo();
  info.setVariableAsUInt64(connection_connected_time, m_Clock.steadyMs() - m_CreatedMs);
  const std::string address = m_Peer.address().to_string();
  // An IPv6 address is put in brackets, for example "[::1]", which keeps its colons apart from a
  // port.
  info.setTextVariable(connection_client_ip, m_Peer.address().is_v6() ? "[" + address + "]" : address);
  info.setVariableAsUInt(connection_client_port, m_Peer.port());
  // The order has to match the indices of m_ClientToServerLoss: speech, keepalive, control, then
  // the total at 3.
  const uint64_t lossItems[4] = {
      connection_client2server_packetloss_speech, connection_client2server_packetloss_keepalive,
      connection_client2server_packetloss_control, connection_client2server_packetloss_total};
  for (int kind = 0; kind < 4; ++kind) info.setVariableAsDouble(lossItems[kind], m_ClientToServerLoss[kind]);
  // The figures not measured yet are shown as 0 (every one of them is a
  // number).
  for (uint64_t index : info.prototype().getIndicesWithFlags(0x2)) {
    // Without this test, flagged items that already have a value would be overwritten with 0.
    if (!info.isVariableChanged(index)) info.setVariableAsUInt64(index, 0);
  }
  // A copy, so the caller can read it without the lock while the kept set goes on changing.
  return Variables(info);
}
