#pragma once
// The packet handler each virtual server owns. Adds to PacketHandler_Base
// what only the server side has: connections by peer endpoint (from the
// handshake until 10 s after the client got its id), the INIT1 handshake
// (server_handshake.cpp), the gate through which clientek and clientinit
// pass before login, the hand-over of clientinit to the virtual server and
// of the client id back, and the sweep of connections silent in the
// handshake.
//
// Threads: the gate, the handshake and the removals run on the UDP I/O
// threads (removals and lookups also on the timer thread and the virtual
// server's threads); assignClientId on the virtual server's strand;
// onClientInitDone on whatever thread admission completes on; onTimer on
// the timer thread. m_EndpointConnectionsLock and the base's
// m_ClientConnections write lock are never held together. The clientinit callback
// is called with no handler lock held. m_HandshakeText has its own
// reader/writer lock; the callbacks and the credential are set once before
// the voice port is bound.

#include <functional>
#include <memory>
#include <atomic>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ids/result_code.h"
#include "crypto/cryptlib.h"
#include "server/net/handshake_credential.h"
#include "server/net/packet_handler_base.h"
#include "server/net/packet_limiter.h"
#include "server/net/packet_handler.h"
#include "thread/mutex.h"

class KeyManager;
class ParameterParser;
class RandomNumberSlot;
class UDPServer;

class Server_Packet_Handler : public PacketHandler_Base, public VirtualServerPacketHandler {
 public:
  static constexpr uint32_t kOldestBuild = 1559144369;  // 2019-05-29 15:39:29 UTC
  static constexpr uint32_t kBuildEpoch = 1356998400;   // build values count from 2013-01-01

  // How a clientinit ended: admitted (ERROR_ok), or refused with `code`. The
  // handler answers a refusal with an error line naming the code and the
  // failed permission, unless admission told the client itself (`answered`:
  // its own error line, with a reason, is out already).
  struct ClientInitResult {
    ResultCode code = ERROR_ok;
    uint32_t failedPermissionId = 0;
    bool answered = false;
  };
  // The virtual server calls it exactly once, from any thread.
  using ClientInitCompletion = std::function<void(const ClientInitResult& result)>;
  // (connection, parsed clientinit, packet id, generation, completion); the
  // parser is valid only during the call.
  using ClientInitCallback =
      std::function<void(const std::shared_ptr<Connection>& connection, ParameterParser& command, uint16_t packetId,
                         int32_t generation, ClientInitCompletion completion)>;

  // None of the pointers is owned; all outlive the handler.
  Server_Packet_Handler(UDPServer* udpServer, SCBody* commandReceiver,
                        SCBody_Pending_Connection_Limiter* pendingLimiter, PacketLimiter* packetLimiter,
                        uint64_t serverId, std::vector<std::string> bindAddresses, uint16_t voicePort,
                        RandomNumberSlot& randomSlot, ConnectionClock clock = {});
  ~Server_Packet_Handler() override;

  // Stores the virtual server's identity, the crypto context and its
  // clientinit entry, and makes the handshake credential (a fresh pair, or
  // the start parameter handshake_private_key when set). False when the
  // credential could not be made (the server then cannot accept clients).
  bool setCallbacks(KeyManager* serverKeys, const Cryptlib& cryptoContext, ClientInitCallback clientInitCallback);
  // The clientinit entry alone (client admission attaches it).
  void setClientInitCallback(ClientInitCallback clientInitCallback);

  // --- what the virtual server uses ---
  TransmissionReceiveBase& receiver() override { return *this; }
  UDPServer& udpServer() override { return *m_pUDPServer; }
  const std::vector<std::string>& listenAddresses() const override { return m_BindAddresses; }
  uint16_t voicePort() const override { return m_VoicePort; }
  // The identity with the process's crypto context; the clientinit entry
  // stays as it is. Without a context or credential no handshake completes
  // (an ERROR line says so).
  void setCallbacks(KeyManager* serverKeys) override;
  // Registers the 100 ms step with the process's timer thread.
  void startRunning() override;
  // Detaches from the UDP server and stops the periodic step when it runs on
  // the timer thread. Safe to call more than once.
  void stop() override;
  // Connections in the handshake or with a client id.
  size_t connectionCount() override;
  // A share from the owner's shared pointer; empty for a handler not owned
  // through one.
  std::shared_ptr<void> shareForCommand() override { return VirtualServerPacketHandler::weak_from_this().lock(); }

  // Sent as `tvd` in every initivexpand2; empty unless set.
  void setHandshakeText(std::string text);

  ResultCode assignClientId(const PeerEndpoint& peer, uint16_t clientId, const std::shared_ptr<Connection>& connection,
                            ClientWireFeatures features) override;
  void removeConnectionByEndpoint(const PeerEndpoint& peer) override;
  void removeConnectionByClientId(uint16_t clientId) override;
  std::shared_ptr<Connection> getConnection(uint16_t clientId, const PeerEndpoint& peer) override;
  void onInitPacket(const IncomingPacket& packet) override;
  bool onCommandBeforeLogin(const std::shared_ptr<Connection>& connection,
                            std::unique_ptr<IncomingPacket>& packet) override;
  void onTimer(uint64_t nowMs) override;

  // The completion of clientinit.
  void onClientInitDone(const std::shared_ptr<Connection>& connection, const ClientInitResult& result);

  // Handshake steps (server_handshake.cpp).
  ResultCode handleClientInitIv(const std::shared_ptr<Connection>& connection, ParameterParser& command);
  ResultCode handleClientEk(const std::shared_ptr<Connection>& connection, ParameterParser& command, uint16_t packetId,
                            int32_t generation);

  size_t endpointConnectionCount();
  size_t endpointBucketCount();

 private:
  using EndpointMap = std::unordered_map<PeerEndpoint, std::shared_ptr<Connection>, PacketLimiter::EndpointHash>;

  void handleInitStep0(const IncomingPacket& packet);
  void handleInitStep2(const IncomingPacket& packet);
  void handleInitStep4(const IncomingPacket& packet);
  void answerInit(const IncomingPacket& packet, uint8_t step, const uint8_t* data, uint32_t length);
  void answerWithPuzzle(const IncomingPacket& packet, uint8_t step);
  // The connection made by step 4, or nullptr when the endpoint has one.
  std::shared_ptr<Connection> createConnection(const IncomingPacket& packet);
  void shrinkEndpointMap();

  UDPServer* const m_pUDPServer;
  PacketLimiter* const m_pPacketLimiter;
  RandomNumberSlot& m_RandomSlot;
  const std::vector<std::string> m_BindAddresses;
  const uint16_t m_VoicePort;

  Mutex m_EndpointConnectionsLock;  // guards m_EndpointConnections only
  EndpointMap m_EndpointConnections GUARDED_BY(m_EndpointConnectionsLock);

  KeyManager* m_pServerKeys = nullptr;
  std::optional<Cryptlib> m_CryptoContext;
  ClientInitCallback m_ClientInitCallback;
  std::shared_ptr<const HandshakeCredential> m_Credential;

  SharedMutex m_HandshakeTextLock;
  std::string m_HandshakeText GUARDED_BY(m_HandshakeTextLock);

  std::atomic<bool> m_TimerRegistered{false};
};
