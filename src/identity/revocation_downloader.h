#pragma once
// What a revocation list asks of its downloader: one download at a time,
// answered exactly once with a new key set and the delay until the next
// refresh, or with no set and the default delay.

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "crypto/generic_key.h"

struct RevokedKeyHash {
  size_t operator()(const kl3cert::PublicKey& key) const;
};
struct RevokedKeyEqual {
  bool operator()(const kl3cert::PublicKey& a, const kl3cert::PublicKey& b) const;
};
using RevokedKeySet = std::unordered_set<kl3cert::PublicKey, RevokedKeyHash, RevokedKeyEqual>;

class IGet_Revocation_List {
 public:
  // (set, delay seconds); a null set is a failed download.
  using Completion = std::function<void(std::shared_ptr<const RevokedKeySet>, int64_t)>;

  virtual ~IGet_Revocation_List() = default;
  // Starts one download; `completion` runs exactly once, possibly before
  // download returns (a request the transport refuses).
  virtual void download(Completion completion, int64_t defaultDelaySeconds) = 0;
  // Ends the running download (it completes as a failure).
  virtual void cancel() = 0;
};
