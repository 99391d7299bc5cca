#pragma once
// The proof of a network-wide identity (myKorvalink id) a client may send
// with clientinit: a certificate chain under the trust root vouches for a
// key, which signs the user's public key, a time and the id; the user key
// signs a value bound to this connection's keys, so a proof cannot be
// replayed on another connection. The identity revocation list refuses
// revoked user keys and chain keys.
//
// Threads: any thread; the connection is read under its own lock.

#include <cstdint>
#include <string>
#include <vector>

#include "identity/identity_proof_clocks.h"

class Connection;
class ParameterParser;
struct RevocationLists;

struct MyKorvalinkIdProof {
  std::vector<uint8_t> id;               // 33 bytes
  uint64_t acTime = 0;                   // signed with the id
  std::vector<uint8_t> userPublicKey;    // 32 bytes, Ed25519
  std::vector<uint8_t> authSignature;    // 64 bytes
  std::vector<uint8_t> publicSignature;  // 64 bytes
  std::vector<uint8_t> certificateChain;
};

// The proof parameters of a clientinit, base64 decoded: myKorvalinkId,
// acTime (decimal; 0 when it does not parse), userPubKey, authSign, pubSign,
// pubSignCert. Text that is not base64 reads as no bytes.
MyKorvalinkIdProof readMyKorvalinkIdProof(ParameterParser& command);

// A revocation list older than this no longer admits identities.
constexpr int64_t kRevocationListMaxAgeSeconds = 2678400;

// The base64 text of the 33 id bytes when the proof holds; otherwise empty,
// with the reason logged at INFO (channel "VirtualServerBase", `serverId`).
// Without lists every proof counts as checked against an out-of-date list.
std::string verifyMyKorvalinkIdProof(const MyKorvalinkIdProof& proof, const RevocationLists* lists,
                                     Connection& connection, uint64_t serverId, const IdentityProofClocks& clocks = {});

// The 13 ASCII bytes clients append to the connection value they sign. A
// setting: KL3_IDENTITY_PROOF_LABEL (exactly 13 bytes), the team default
// otherwise.
const std::string& identityProofLabel();
