#pragma once
// Voice clients joining and leaving one virtual server: clientinit after the
// handshake (version, identity, bans, slots, passwords, default channel,
// clones), the reserved slots, the ban check after an address change, the
// disconnect of a voice client and the disconnects after a lowered maximum
// of clients.
//
// Owns the reserved slots and the version verifier. The identity proof
// check it is given (revocation lists and clocks) stays on the owner, whose
// identity data of connected clients reads it too.
//
// Owned by its VirtualServer, which outlives it. Lock: the reserved slots
// are guarded by the server's ServerLock. runClientInit, clientInit,
// makeUniqueNickname, banAndDisconnectClient, clientDisconnect and
// enforceMaxClients take the lock themselves (it nests); the join questions
// and releaseReservedSlot expect the caller to hold it.
//
// Calls: the moves (the kicks of enforceMaxClients), the owner's permission
// resolution, privilege keys, integrations, delivery and channel clean-up.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/ids/result_code.h"
#include "common/packet/endpoint.h"
#include "identity/mykorvalink_proof.h"
#include "server/virtualserver/virtualserver_kl3.h"

class Client;
class ClientVersionVerifier;
class Connection;
class ParameterParser;
class Variables;

// How a voice client is told of its own leave.
struct LeaveOptions {
  bool noIdentity = false;  // its leave line says it lacked the required identity proof
  bool skipSelf = false;    // it is gone already: only the others are told
};

// What a connected client's change of address came to.
enum class AddressChange {
  stays,          // no ban matches it (or the client may ignore bans)
  disconnected,   // a ban matched: the client was disconnected
  unknownClient,  // no such client on the server
};

// What a step of a join decided: go on (ERROR_ok), refuse with a code the
// packet handler answers, or refuse after the step told the client itself
// (its error line, with a reason of its own, is out already).
class JoinStep {
 public:
  // A code refuses, ERROR_ok goes on.
  JoinStep(ResultCode code) : m_Code(code) {}  // NOLINT(google-explicit-constructor)
  JoinStep(ErrorCode code) : m_Code(code) {}   // NOLINT(google-explicit-constructor)
  JoinStep(uint32_t code) : m_Code(code) {}    // NOLINT(google-explicit-constructor)
  static JoinStep toldClient(ResultCode code) {
    JoinStep step(code);
    step.m_ToldClient = true;
    return step;
  }
  bool refused() const { return m_ToldClient || m_Code.failed(); }
  bool toldClient() const { return m_ToldClient; }
  ResultCode code() const { return m_Code; }

 private:
  ResultCode m_Code;
  bool m_ToldClient = false;
};

class ClientAdmission {
 public:
  explicit ClientAdmission(VirtualServer& server) : m_Server(server) {}
  ClientAdmission(const ClientAdmission&) = delete;
  ClientAdmission& operator=(const ClientAdmission&) = delete;

  // The verifier of signed client versions (the manager's); the process
  // default until one is set.
  void setClientVersionVerifier(ClientVersionVerifier* verifier) { m_VersionVerifier = verifier; }
  // The revocation lists (the manager's) and clocks identity proofs are
  // checked with; without lists no proof holds and clients join without an
  // identity id.
  void setIdentityProofCheck(const RevocationLists* lists, IdentityProofClocks clocks = {});
  // Hands clientinit of the server's own packet handler to runClientInit on
  // the strand; called whenever a packet handler is attached.
  void onPacketHandlerAttached();
  // Admission under the lock: (failed permission id of a refusal, outcome).
  std::pair<uint32_t, JoinStep> runClientInit(const std::shared_ptr<Connection>& connection, ParameterParser& command,
                                              uint16_t packetId, int32_t generation);
  JoinStep clientInit(const std::shared_ptr<Connection>& connection, ParameterParser& command, uint16_t packetId,
                      int32_t generation);
  // Version signature, nickname, parameters, minimum versions and identity
  // level of a clientinit; `build` is the client's build number.
  JoinStep validateClientInit(Variables& properties, const PeerEndpoint& endpoint, Connection& connection,
                              uint64_t& build);
  // `error` (id, msg, extra_msg when given, reason_no_myklid) to an endpoint
  // that may have no client id yet; the connection closes after it.
  void sendErrorToClient(ResultCode error, const PeerEndpoint& endpoint, std::string_view extraText,
                         bool noIdentityReason);
  // The nickname, or it followed by the lowest number no client uses.
  std::string makeUniqueNickname(const std::string& nickname);

  // The join questions, in the order admission asks them.
  ResultCode addFloodPoints(const std::string& address) REQUIRES(m_Server.serverMutex());
  JoinStep checkServerSlots(Client& client, const PeerEndpoint& endpoint) REQUIRES(m_Server.serverMutex());
  // Bans (first match in id order) and address flood, then the join token.
  JoinStep checkClientJoin(Client& client, Variables& properties, const PeerEndpoint& endpoint,
                           ParameterParser& command, const std::string& address, const std::string& myKorvalinkId,
                           bool& skipPassword) REQUIRES(m_Server.serverMutex());
  ResultCode checkJoinPasswords(Variables& properties, const std::string& address) REQUIRES(m_Server.serverMutex());
  ResultCode applyDefaultChannel(Client& client, const Variables& properties, bool& moved)
      REQUIRES(m_Server.serverMutex());
  ResultCode canJoinChannel(Client& client, uint64_t channelId, bool& passwordNeeded, bool& denied, bool& ignoreLimits)
      REQUIRES(m_Server.serverMutex());
  ResultCode checkChannelPassword(uint64_t channelId, const std::string& clientHashedPassword);
  JoinStep checkClones(Client& client, const PeerEndpoint& endpoint, const std::string& address)
      REQUIRES(m_Server.serverMutex());
  // A connected client's address changed: a ban matching the new address
  // (unless the client may ignore bans) disconnects it with reason 6.
  AddressChange banAndDisconnectClient(uint16_t clientId, const PeerEndpoint& newAddress);
  // Frees the reserved slot a leaving voice client held.
  void releaseReservedSlot(const Client& client) REQUIRES(m_Server.serverMutex());

  // Takes a voice client off the server and tells everyone who saw it; the
  // channel it left is cleaned up. `reasonFields` are escaped name=value
  // pairs for the leave line. ERROR_invalid_clientid for an unknown client.
  ResultCode clientDisconnect(uint16_t reasonId, const std::string& reasonFields, uint16_t clientId,
                              const LeaveOptions& options = {});
  // Disconnects the newest voice clients above a lowered maximum.
  ResultCode enforceMaxClients(uint32_t maxClients, uint16_t invokerId = 0);

 private:
  VirtualServer& m_Server;
  ClientVersionVerifier* m_VersionVerifier = nullptr;  // the manager's, not owned; null: the process default
  // Database ids of voice clients holding a reserved slot.
  std::set<uint64_t> m_ReservedSlots GUARDED_BY(m_Server.serverMutex());
};
