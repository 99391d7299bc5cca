#pragma once
// One revocation list: the set of revoked Ed25519 public keys and the time
// of its last successful download. The server keeps two, one for the keys
// of revoked certificates and one for those of revoked user identities.
//
// This part holds what readers need: the current set and the list time.
// Nothing downloads lists here; a new set comes in as a whole through
// publish().
//
// Threads: readers (isRevoked, getRevoked, lastSuccess) run on any thread
// without a lock. A set is complete before it is published and never
// changed afterwards: publishing swaps the shared pointer atomically, a
// reader takes its own reference, and an old set lives until its last
// reader lets go.

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "crypto/generic_key.h"

class Revoke_List {
 public:
  // The first 8 key bytes as a little-endian number; 0 for an empty key.
  struct KeyHash {
    size_t operator()(const kl3cert::PublicKey& key) const;
  };
  // Empty keys are equal whatever their bytes.
  struct KeyEqual {
    bool operator()(const kl3cert::PublicKey& a, const kl3cert::PublicKey& b) const;
  };
  using KeySet = std::unordered_set<kl3cert::PublicKey, KeyHash, KeyEqual>;

  Revoke_List() = default;
  Revoke_List(const Revoke_List&) = delete;
  Revoke_List& operator=(const Revoke_List&) = delete;

  // True when the current set holds the key; false while there is no set.
  bool isRevoked(const kl3cert::PublicKey& key) const;
  // Pointers to the revoked elements of `keys`, in their order (a key given
  // twice appears twice); empty while there is no set.
  std::vector<const kl3cert::PublicKey*> getRevoked(const std::vector<kl3cert::PublicKey>& keys) const;
  // Monotonic seconds of the last successful download; 0 = never.
  int64_t lastSuccess() const { return m_LastSuccess.load(); }

  // Makes `keys` (empty keys left out) the current set, as a successful
  // download at `monotonicSeconds` does.
  void publish(const std::vector<kl3cert::PublicKey>& keys, int64_t monotonicSeconds);

 private:
  std::atomic<std::shared_ptr<const KeySet>> m_Keys;
  std::atomic<int64_t> m_LastSuccess{0};
};

// The server's two lists: certificates first, user identities second.
struct RevocationLists {
  Revoke_List certificates;
  Revoke_List identities;
};
