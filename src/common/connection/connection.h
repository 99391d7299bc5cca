#pragma once
// One voice client's UDP association with a virtual server: peer, packet ids
// and generations per type, received commands waiting to be processed in
// order, reliable sending (ids, send queue, acknowledgement window,
// congestion window, resend time-out), ping timing, traffic statistics and
// the crypto state.
//
// Threads: used from the UDP I/O threads, the virtual server's strand and the
// timer thread. m_Lock guards every member except the packet cache, which
// has m_CacheLock of its own. Every operation takes m_Lock itself; those
// marked REQUIRES expect the caller to hold it through a ConnectionLock.
// m_Lock is recursive: a caller holds it across several operations that
// must see one state (the send path takes the next packet, enters it into
// the resend queue and counts it as one step; the handshake and the
// connection report read several figures at once), and each of those
// operations takes it again.
// Lock order: the packet handler's client-map write lock, then this
// connection's lock, then its cache lock.
// The order of all the process's locks: server/virtualserver/base/server_lock.h.

#include <any>
#include <atomic>
#include <array>
#include <bit>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/connection/bandwidthcalculator.h"
#include "common/connection/connection_clock.h"
#include "common/encryption/connection_crypto.h"
#include "common/ids/result_code.h"
#include "common/net/generic_socket_data.h"
#include "common/packet/endpoint.h"
#include "common/packet/incoming_packet.h"
#include "common/packet/outgoing_packet.h"
#include "common/packet/resend_entry.h"
#include "common/packet/resend_queue.h"
#include "common/variables/variables.h"
#include "log/log.h"
#include "log/log_repeat_limit.h"
#include "thread/mutex.h"

// The chance that a packet or its answer is lost, from the loss the server
// sees (a) and the loss the client reports (b).
inline float combinePacketLoss(float a, float b) { return a + b - a * b; }

class Connection {
 public:
  struct PacketIdResult {
    int32_t generation = 0;
    uint16_t packetId = 0;
    bool ok = false;
  };
  enum ReceiveResult : int { RECEIVED_OK = 0, RECEIVED_EXCEPTION = 1, RECEIVED_NEW_ADDRESS = 2, RECEIVED_IGNORED = 3 };

  static constexpr size_t MAXPINGS = 20;
  static constexpr size_t kReceiveWindow = 15;  // fits the 16-bit masks of m_ReceiveWindow
  static constexpr size_t kMaxCachedPackets = 10;
  static constexpr uint32_t kAckWindow = 128;
  static constexpr uint32_t kMaxSendSpan = 32768;
  static constexpr uint32_t kMaxCongestionWindow = 1048576;
  static constexpr uint32_t kHistorySeconds = 61;
  // A peer that sent nothing for this long is gone (its pings come every
  // second or so, so this is many lost in a row).
  static constexpr uint64_t kReceiveTimeoutMs = 10000;
  // A ping unanswered this long counts as lost.
  static constexpr uint64_t kPingAnswerTimeoutMs = 10000;
  // Round trips from this long on are not taken as samples (a late pong
  // says nothing of the link).
  static constexpr uint64_t kMaxPingSampleMs = 65535;
  // A peer's address may change once in this many seconds: a moved client is
  // followed, a forged sender flipping it back and forth is not.
  static constexpr int64_t kAddressChangeHoldSeconds = 10;
  // Ids this far (or further) behind the reference belong to the previous
  // pass of the 16-bit counter, not to this one.
  static constexpr uint16_t kLateArrivalIds = 8192;
  // The id "before" the first one, so that 0 is the next one expected.
  static constexpr uint16_t kIdBeforeFirst = 65535;
  // Slots of a send queue when it first holds something; it grows by
  // doubling and halves again once it is this many times its span.
  static constexpr size_t kSendQueueFirstSlots = 8;
  static constexpr size_t kSendQueueShrinkRatio = 4;
  // Slots of an acknowledgement ring when it first holds an id; it grows by
  // doubling up to kAckWindow.
  static constexpr size_t kAckRingFirstSlots = 8;

  // The ring slot of an id is `id & (size - 1)`: every ring size is a power
  // of two, and the 16-bit id counter wraps at a multiple of each.
  static_assert(std::has_single_bit(kAckWindow) && kAckWindow <= 65536, "ack ring index is id & (size - 1)");
  static_assert(std::has_single_bit(kMaxSendSpan) && kMaxSendSpan <= 65536, "send ring index is id & (size - 1)");
  static_assert(std::has_single_bit(kSendQueueFirstSlots) && kSendQueueFirstSlots <= kMaxSendSpan,
                "send queues grow by doubling from a power of two");
  static_assert(std::has_single_bit(kAckRingFirstSlots) && kAckRingFirstSlots <= kAckWindow,
                "ack rings grow by doubling from a power of two");
  // The ids in flight must stay within half the id space, or "newer" (a
  // signed 16-bit difference) would be ambiguous.
  static_assert(kMaxSendSpan <= 32768 && kAckWindow <= kMaxSendSpan, "ids in flight fit half the id space");
  static_assert(kReceiveWindow < 16, "the receive window is a 16-bit mask");
  static_assert(kLateArrivalIds < 32768, "the late-arrival window is less than half the id space");
  // The last-minute bandwidth is the difference over 60 one-second spans.
  static_assert(kHistorySeconds >= 60 + 1, "the bandwidth history holds a minute of spans");
  // Received commands held back for ordering may take this many bytes: room
  // for one largest joined command in fragments of full datagrams. The next
  // command in order is always taken.
  static constexpr uint64_t kMaxStoredCommandBytes =
      ((IncomingPacket::kMaxJoinedCommandSize + 1094) / 1095) * uint64_t{1108};
  static constexpr uint64_t kNoQueueLimit = UINT64_MAX;
  // What a command waiting in a send queue takes: its packet (heldBytes)
  // and its slots of the queue's ring, which is up to twice the span.
  static uint64_t queuedCharge(const OutgoingResendingPacket& packet);

  // Why a connection was aborted.
  enum class AbortReason : uint8_t {
    none,
    sendFailure,  // no packet id or no slot for a command
    queueLimit    // its queued commands passed the bound of their bytes
  };
  // What storing an outgoing command gave.
  enum class StoreResult : uint8_t {
    stored,
    refused,    // not the reserved slot of its id (logged)
    overLimit,  // the client's queued commands would pass the bound
  };

  Connection(uint64_t socketId, std::shared_ptr<GenericSocketData> socketData, const PeerEndpoint& peer,
             ConnectionClock clock = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // --- identity and lifecycle ---
  void resetPacketState();
  void setClientID(uint16_t clientID);
  uint16_t getClientID() const;
  bool hasClientID() const;
  uint64_t getSocketID() const { return m_SocketId; }
  std::shared_ptr<GenericSocketData> getSocketData() const;
  bool isIpv6() const;
  PeerEndpoint getPeerAddress() const;
  std::optional<LocalPacketInfo> getLocalPacketInfo() const;
  // The local address the client's datagrams arrive on; replies leave from it.
  void setLocalPacketInfo(const LocalPacketInfo& local);
  void beginShutdown();
  void abortConnection(AbortReason reason = AbortReason::sendFailure);
  // none until aborted; the first reason stays.
  AbortReason getAbortReason() const;
  bool isShuttingDown() const;
  bool isAborted() const;
  bool isShutdownComplete() const;
  void setLastReceiveTime();
  bool isReceiveTimedOut() const;
  // Steady ms when the shutdown (or abort) began.
  uint64_t getShutdownStartMs() const;
  std::string toString() const;

  // Options set when the server accepts the client.
  bool confirmationsUnencrypted() const { return true; }
  void setAllowVoiceTrailingByte(bool allow);
  bool allowVoiceTrailingByte() const;
  void setAllowCompression(bool allow);
  bool allowCompression() const;

  // Handshake bookkeeping (its meaning belongs to the handshake).
  int32_t getHandshakeStep() const;
  void setHandshakeStep(int32_t step);
  void setPendingHandshake(std::any record);
  std::any takePendingHandshake();

  // --- receiving ---
  int receivedPacket(uint8_t type, uint16_t packetId, uint32_t byteCount, const PeerEndpoint& sender,
                     const std::optional<LocalPacketInfo>& local);
  int32_t getIncomingGeneration(uint16_t packetId, uint8_t type) const;
  // Whether a received command would be kept (checked before acknowledging it).
  bool canStoreIncomingCommand(uint8_t type, uint16_t packetId, uint32_t size) const;
  // Already processed or already waiting in the store: a resend whose ACK got
  // lost, acknowledged again but not kept.
  bool isDuplicateCommand(uint8_t type, uint16_t packetId) const;
  // The handshake's first command (inside INIT1) counts as processed.
  void setLastProcessedCommandId(uint8_t type, uint16_t packetId);
  bool storeIncomingCommand(std::unique_ptr<IncomingPacket> packet, uint8_t type, uint16_t packetId);
  std::unique_ptr<IncomingPacket> getNextIncomingCommand(uint8_t type);
  void commandProcessed(uint8_t type);
  // Parks a packet that cannot be decrypted yet. True when taken; false leaves
  // it with the caller (already cached, or the cache is full).
  bool cachePacket(std::unique_ptr<IncomingPacket>& packet);
  // A warning about a received packet thrown away: the first few of the
  // connection are written, the rest counted (see m_DiscardWarnings).
  void warnDiscarded(std::string_view text) const { m_DiscardWarnings.log(text); }
  std::list<std::unique_ptr<IncomingPacket>> takeCachedPackets();

  // --- pings ---
  // Remembers a sent ping; it counts as unanswered once expired.
  void pingSent(uint16_t pingId);
  // Drops the outstanding pings sent 10 s or more before nowMs (or after it:
  // the clock went back), oldest first, counting each as unanswered.
  void expireOutstandingPings(uint64_t nowMs);
  void receivedPong(uint16_t pingId);
  void addPingSample(uint32_t elapsedPongTime);
  int32_t getUnansweredPingCount() const;
  int32_t getRoundTripTime() const;
  // More than five pong samples, so the round trip figures mean something.
  bool hasRoundTripEstimate() const;
  float getRoundTripDeviation() const;

  // --- reliable sending ---
  PacketIdResult getNextPacketId(uint8_t packetType);
  PacketIdResult getNextPacketIds(uint8_t packetType, uint32_t count);
  PacketIdResult nextPacketId(uint8_t packetType) REQUIRES(m_Lock);
  // Takes the packet when its reserved slot was free and the commands
  // waiting or in flight, with this one, stay within `queueLimitBytes`
  // (a waiting one counts the memory it takes, queuedCharge, one in flight
  // its size); otherwise leaves it. A peer that is alive but does not
  // acknowledge would otherwise have every notification kept for it.
  StoreResult storeOutgoingPacket(std::unique_ptr<OutgoingResendingPacket>& packet,
                                  uint64_t queueLimitBytes = kNoQueueLimit);
  // The memory the commands waiting in the send queues take.
  uint64_t getQueuedCommandBytes() const;
  std::unique_ptr<OutgoingResendingPacket> takeNextPacketToSend(uint8_t packetType) REQUIRES(m_Lock);
  // The next queued command of either type the windows let go, its copy
  // entered for resending (enterResend) and counted as sent with `overhead`
  // bytes of headers; null when none may go now.
  std::unique_ptr<OutgoingResendingPacket> takeForSending(uint64_t nowMs, uint32_t overhead) REQUIRES(m_Lock);
  void addAckWait(uint8_t packetType, uint16_t packetId, ResendList::iterator it);
  bool isWaitingForAck(uint8_t packetType, uint16_t packetId) const;
  // Commands of either type fill the whole acknowledgement window.
  bool isCommandWindowFull() const;
  bool ackReceived(uint8_t packetType, uint16_t packetId, ResendList::iterator& out);
  bool resendAckWait(uint8_t packetType, uint16_t packetId, ResendList::iterator it);
  // The packet is given up (its connection ends): nothing waits for its
  // acknowledgement any more, so a late one finds nothing to remove.
  void forgetAckWait(uint8_t packetType, uint16_t packetId);
  void clearAckWaitLists();
  uint32_t getResendTimeout(uint32_t tries) const;

  // --- resends (the copies of the commands in flight, under m_Lock) ---
  // What takeDueResend found.
  struct DueResend {
    enum End : uint8_t {
      NOT_ENDED,
      TOO_MANY_TRIES,  // more than 255 resends of one packet
      TIMED_OUT        // a packet still unacknowledged past its time limit
    };
    std::unique_ptr<OutgoingResendingPacket> packet;  // a copy to send again (its id and encryption kept)
    End ended = NOT_ENDED;                            // else the connection ends
    uint32_t tries = 0;                               // of the packet that ended it
    uint16_t endedClientId = 0;                       // the client id that packet went to
    bool more = false;                                // ask again: more may be due
  };
  // Enters a copy of a command just taken with takeNextPacketToSend into the
  // resend queue and the acknowledgement window.
  void enterResend(std::unique_ptr<OutgoingResendingPacket> copy, uint64_t nowMs) REQUIRES(m_Lock);
  // Forgets an acknowledged command and its copy; true when it was waiting.
  bool removeAcked(uint8_t packetType, uint16_t packetId);
  // The next due resend, if any (see ResendQueue::firstDue).
  DueResend takeDueResend(uint64_t nowMs);
  // Whether takeDueResend may find something at `nowMs`; read without the
  // lock, so the periodic step passes idle connections by.
  bool mayHaveDueResend(uint64_t nowMs) const {
    const uint64_t due = m_NextResendDueMs.load(std::memory_order_relaxed);
    return due != ResendQueue::kNone && (due <= nowMs || due > nowMs + ResendQueue::kClockBackMs);
  }
  size_t pendingResends() const;
  // A batch of sends holds datagrams of this connection that have not reached
  // the socket yet: until it lets go, other senders leave the send queue to
  // it, so the connection's commands still leave in id order. False when
  // another batch holds it already (that one flushes the queue as it lets go).
  bool holdFlush();
  void releaseFlush();
  bool isFlushHeld() const REQUIRES(m_Lock) { return m_FlushHeld; }
  uint32_t getCongestionWindow() const;
  uint32_t getBytesInFlight() const;
  uint32_t getSlowStartThreshold() const;

  // --- forwarded voice ---
  // What one forwarded voice copy takes from the connection: where it goes,
  // through which socket and from which local address, whether its trailing
  // byte stays, its packet id and its key (or the tag of an unencrypted
  // copy). A fan-out asks this of every receiver, so it is read, reserved and
  // counted under one lock.
  struct VoiceCopyGrant {
    PeerEndpoint peer;
    std::optional<LocalPacketInfo> local;
    GenericSocketData* socketData = nullptr;  // the connection's, valid while the connection is held
    uint64_t socketId = 0;
    bool keepTrailingByte = false;
    PacketIdResult id;
    PacketKeyNonce keys;                      // encrypted copies
    std::array<uint8_t, 8> unencryptedTag{};  // unencrypted copies
  };
  enum VoiceCopyResult : int {
    VOICE_COPY_GRANTED = 0,
    VOICE_COPY_REFUSED = 1,      // aborted, shutting down or without keys: no copy, nothing counted
    VOICE_COPY_NO_PACKET_ID = 2  // the ids of the type are used up: the connection is to end
  };
  // A copy of `packetSize` bytes (its trailing byte included when it has
  // one) of VOICE or VOICE_WHISPER; when granted it is counted as sent with
  // `overhead` bytes of headers.
  VoiceCopyResult grantVoiceCopy(uint8_t packetType, uint32_t packetSize, bool hasTrailingByte, bool unencrypted,
                                 uint32_t overhead, VoiceCopyGrant& out);
  // Starts loading what grantVoiceCopy reads and writes into the cache: a
  // fan-out asks this a few receivers ahead, so their connections' memory
  // arrives while it seals the copies before them. Reads nothing itself.
  void prefetchForVoiceCopy() const {
    __builtin_prefetch(&m_Lock, 1);
    __builtin_prefetch(&m_Peer, 0);
    __builtin_prefetch(&m_PacketID, 1);
    __builtin_prefetch(&m_BytesSent, 1);
    __builtin_prefetch(&m_Crypto, 0);
  }

  // --- crypto (under the connection lock) ---
  void setCryptoMode(int32_t mode);
  int32_t getCryptoMode() const;
  // The identity key text the client sent in the handshake.
  std::string getClientPublicKey() const;
  bool setSharedIVPart(const uint8_t* bytes, size_t offset, size_t length);
  void setKeySwitchPacket(uint16_t packetId, int64_t generation);
  void initCrypto(const uint8_t* sharedSecret64, const std::string& clientPublicKey);
  bool isCryptoInitComplete() const;
  // The packet that switched the client's commands to the connection keys.
  bool isKeySwitchPacket(uint16_t packetId, int32_t generation) const;
  std::array<uint8_t, 8> getUnencryptedTag() const;
  bool getPacketKeyNonce(int direction, uint16_t packetId, uint8_t packetType, int32_t generation, PacketKeyNonce& out);
  PacketKeyNonce getDecryptKeyNonce(uint16_t packetId, uint8_t packetType, int32_t generation);

  // --- statistics ---
  void addSentStatistics(uint8_t packetType, uint64_t bytes, uint64_t packets);
  // For a connection that only totals traffic (the instance and per-server
  // counters): adds received counts without the receive bookkeeping.
  void addReceivedStatistics(uint8_t packetType, uint64_t bytes, uint64_t packets);
  uint64_t getCreatedMs() const;
  uint64_t getPacketsSent(int kind) const;
  uint64_t getBytesSent(int kind) const;
  uint64_t getPacketsReceived(int kind) const;
  uint64_t getBytesReceived(int kind) const;
  // {received, sent} bytes per second, summed over the three kinds.
  std::pair<uint64_t, uint64_t> getBandwidthLastSecond() const;
  std::pair<uint64_t, uint64_t> getBandwidthLastMinute() const;
  void updateBandwidth(uint64_t nowMs);
  // The client's own figures from its connection-info report (kinds 0..2, 3 total).
  void setServerToClientPacketLoss(int kind, float loss);
  // When the client last sent its own connection report (steady ms, 0: never).
  void markClientReport(uint64_t nowMs);
  uint64_t getClientReportMs() const;
  float getClientToServerPacketLoss(int kind) const;
  float getServerToClientPacketLoss(int kind) const;
  // ERROR_ok with the combined loss, ERROR_currently_not_possible before the
  // client's report.
  ResultCode getPacketLoss(int kind, float& out) const;

  // --- connection properties ---
  // Fills connected time, client address and port and the loss the server
  // sees, turns client-visible items nobody set into empty texts, and gives a
  // copy of the set.
  Variables getConnectionInfo();
  // The set itself, for writers of the other items; made at the first use
  // (most clients are never asked for their connection figures).
  Variables& connectionInfo() REQUIRES(m_Lock);

 private:
  friend class ConnectionLock;
  enum SlotState : uint8_t { SLOT_EMPTY, SLOT_RESERVED, SLOT_STORED };
  struct SendSlot {
    SlotState state = SLOT_EMPTY;
    std::unique_ptr<OutgoingResendingPacket> packet;
  };
  struct SendQueue {
    // Capacity a power of two from 8 on, or none while nothing is queued
    // (the types that are never resent never get any).
    std::vector<SendSlot> slots;
    uint16_t base = 0;
    uint32_t count = 0;
    uint32_t span = 0;
    SendSlot& at(uint16_t id) { return slots[id & (slots.size() - 1)]; }
    void resize(size_t capacity);
  };
  struct AckSlot {
    bool present = false;
    ResendList::iterator it;
  };
  // Up to kAckWindow ids in flight from `base` on. The slots grow by use
  // (a power of two, slot of an id: id & (size - 1)) and go when the window
  // empties, so an idle connection holds none and the types that are never
  // acknowledged never get any.
  struct AckWindow {
    std::vector<AckSlot> slots;
    uint16_t base = 0;
    uint32_t count = 0;
    uint32_t span = 0;
    AckSlot* find(uint16_t id);
    const AckSlot* find(uint16_t id) const;
    // The slot for id base + span (the caller checked span < kAckWindow).
    AckSlot& append(uint16_t id);
    // Called once an ack emptied the window.
    void release() { std::vector<AckSlot>().swap(slots); }
    void clear();
  };
  struct IdState {
    uint16_t id = kIdBeforeFirst;
    int32_t generation = -1;
  };

  // The queue and the window of a resending type (isResendingPacketType).
  SendQueue& sendQueue(uint8_t type) REQUIRES(m_Lock);
  AckWindow& ackWindow(uint8_t type) REQUIRES(m_Lock);
  const AckWindow& ackWindow(uint8_t type) const REQUIRES(m_Lock);
  void clearAckWindow(uint8_t type) REQUIRES(m_Lock);
  // Frees an acknowledged or given-up slot and moves the window's base past
  // the freed slots at its front.
  static void releaseAckSlot(AckWindow& window, AckSlot& slot);
  void clearSendQueues() REQUIRES(m_Lock);
  void countLoss(uint8_t type, bool lost) REQUIRES(m_Lock);
  uint32_t datagramLimit() const REQUIRES(m_Lock);
  // {received, sent} over the last `timeSpan` samples: each kind's rate
  // truncated to whole bytes, then summed.
  std::pair<uint64_t, uint64_t> bandwidthOver(uint32_t timeSpan) const;

  // What one forwarded voice copy reads and writes (grantVoiceCopy) comes
  // first, together: the lock, the flags, the socket and address, the
  // outgoing packet ids (VOICE first), the sent counters (speech first) and
  // the key state open the object, in five cache lines; a fan-out to a
  // thousand listeners touches no more of each. The rest follows.
  mutable RecursiveMutex m_Lock ACQUIRED_BEFORE(m_CacheLock);
  uint16_t m_iClientID GUARDED_BY(m_Lock) = 0;
  bool m_AllowVoiceTrailingByte GUARDED_BY(m_Lock) = false;
  bool m_AllowCompression GUARDED_BY(m_Lock) = false;
  bool m_ShuttingDown GUARDED_BY(m_Lock) = false;
  bool m_Aborted GUARDED_BY(m_Lock) = false;
  bool m_FlushHeld GUARDED_BY(m_Lock) = false;  // see holdFlush
  AbortReason m_AbortReason GUARDED_BY(m_Lock) = AbortReason::none;
  const uint64_t m_SocketId;
  const std::shared_ptr<GenericSocketData> m_SocketData;  // set once: the socket the client talks to
  PeerEndpoint m_Peer GUARDED_BY(m_Lock);
  std::optional<LocalPacketInfo> m_LocalInfo GUARDED_BY(m_Lock);
  std::array<IdState, kPacketTypeCount> m_PacketID GUARDED_BY(m_Lock);
  // Per statistics kind (speech, keepalive, control); KIND_TOTAL sums them.
  std::array<uint64_t, 3> m_PacketsSent GUARDED_BY(m_Lock){};
  std::array<uint64_t, 3> m_BytesSent GUARDED_BY(m_Lock){};
  ConnectionCrypto m_Crypto GUARDED_BY(m_Lock);

  ConnectionClock m_Clock;
  int64_t m_LastAddressChange GUARDED_BY(m_Lock);  // wall seconds
  uint64_t m_CreatedMs GUARDED_BY(m_Lock);
  uint64_t m_LastReceiveMs GUARDED_BY(m_Lock);

  std::array<IdState, kPacketTypeCount> m_IncomingID GUARDED_BY(m_Lock);
  // COMMAND, COMMAND_LOW
  std::array<std::map<uint16_t, std::unique_ptr<IncomingPacket>>, 2> m_SortedPacketList GUARDED_BY(m_Lock);
  std::array<uint16_t, 2> m_LastProcessedId GUARDED_BY(m_Lock){};
  std::array<bool, 2> m_Busy GUARDED_BY(m_Lock){};
  // The id up to which a run was found complete.
  std::array<std::optional<uint16_t>, 2> m_FragmentScan GUARDED_BY(m_Lock);
  uint64_t m_StoredCommandBytes GUARDED_BY(m_Lock) = 0;
  // Which of the last kReceiveWindow ids of a type arrived: bit 0 the
  // oldest, bit kReceiveWindow - 1 the newest.
  std::array<uint16_t, kPacketTypeCount> m_ReceiveWindow GUARDED_BY(m_Lock){};

  // The last MAXPINGS round-trip samples, a ring from m_PingDataNext.
  std::array<uint32_t, MAXPINGS> m_PingData GUARDED_BY(m_Lock){};
  uint32_t m_PingDataCount GUARDED_BY(m_Lock) = 0;
  uint32_t m_PingDataNext GUARDED_BY(m_Lock) = 0;
  uint32_t m_PingDataSum GUARDED_BY(m_Lock) = 0;
  uint32_t m_PingDataSquareSum GUARDED_BY(m_Lock) = 0;
  int32_t m_Rtt GUARDED_BY(m_Lock) = 0;
  float m_RttDeviation GUARDED_BY(m_Lock) = 0;
  bool m_RttValid GUARDED_BY(m_Lock) = false;
  std::list<std::pair<uint16_t, uint64_t>> m_OutstandingPings GUARDED_BY(m_Lock);
  int32_t m_UnansweredPings GUARDED_BY(m_Lock) = 0;

  // Only COMMAND and COMMAND_LOW are queued and resent: one queue and one
  // window each (sendQueue(), ackWindow()), not one per packet type.
  static constexpr size_t kResendingTypeCount = 2;
  std::array<SendQueue, kResendingTypeCount> m_SendQueue GUARDED_BY(m_Lock);
  std::array<AckWindow, kResendingTypeCount> m_AckWaitIterList GUARDED_BY(m_Lock);
  uint32_t m_CongestionWindow GUARDED_BY(m_Lock);
  uint32_t m_BytesInFlight GUARDED_BY(m_Lock) = 0;
  uint32_t m_SlowStartThreshold GUARDED_BY(m_Lock) = 4294967295u;
  uint64_t m_QueuedCommandBytes GUARDED_BY(m_Lock) = 0;  // see storeOutgoingPacket
  ResendQueue m_Resends GUARDED_BY(m_Lock);
  // m_Resends' earliest due time, written under m_Lock (mayHaveDueResend).
  std::atomic<uint64_t> m_NextResendDueMs{ResendQueue::kNone};

  static_assert(KIND_TOTAL == 3, "three kinds are counted, the total is their sum");
  std::array<uint64_t, 3> m_PacketsReceived GUARDED_BY(m_Lock){};
  std::array<uint64_t, 3> m_BytesReceived GUARDED_BY(m_Lock){};
  std::array<float, 4> m_ClientToServerLoss GUARDED_BY(m_Lock){};
  std::array<float, 4> m_ServerToClientLoss GUARDED_BY(m_Lock){-1, -1, -1, -1};
  uint64_t m_ClientReportMs GUARDED_BY(m_Lock) = 0;
  // The three kinds of m_BytesReceived / m_BytesSent.
  BandwidthCalculator m_Bandwidth GUARDED_BY(m_Lock);

  std::unique_ptr<Variables> m_ConnectionInfo GUARDED_BY(m_Lock);  // see connectionInfo()

  uint64_t m_ShutdownStartMs GUARDED_BY(m_Lock) = 0;
  int32_t m_HandshakeStep GUARDED_BY(m_Lock) = 0;
  std::any m_PendingHandshake GUARDED_BY(m_Lock);

  mutable Mutex m_CacheLock;
  std::list<std::unique_ptr<IncomingPacket>> m_PacketCache GUARDED_BY(m_CacheLock);

  // Received packets this connection threw away (late resends, a full
  // cache, commands that do not join): a peer that sends nothing else must
  // not fill the log, so only the first few are written (its own lock).
  mutable LogRepeatLimit m_DiscardWarnings{"received packet discarded", LOG_WARNING, "Connection", 0};
};

// Holds a connection's lock for its scope, across several of its
// operations (see Connection).
class SCOPED_CAPABILITY ConnectionLock {
 public:
  explicit ConnectionLock(const Connection& connection) ACQUIRE(connection.m_Lock) : m_Lock(connection.m_Lock) {
    m_Lock.lock();
  }
  ~ConnectionLock() RELEASE() { m_Lock.unlock(); }
  ConnectionLock(const ConnectionLock&) = delete;
  ConnectionLock& operator=(const ConnectionLock&) = delete;

 private:
  RecursiveMutex& m_Lock;
};
