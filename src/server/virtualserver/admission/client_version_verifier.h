#pragma once
// The check of a connecting client's signed version: the platform text and
// the version text, signed together with the version key. Accepted texts are
// remembered for the life of the process, so each platform and version costs
// one signature check. After ten failed checks only remembered texts pass
// (ERROR_can_not_verify_client_at_this_moment), which caps the work a flood of forged versions can cause.
//
// One object serves every virtual server (the manager owns it).
//
// Threads: look-ups take the shared lock, inserts the exclusive lock; the
// signature check runs outside both. The failure counter is atomic and never
// lowered here, so concurrent failures may pass the limit by the number of
// checks in flight.

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

#include "common/ids/result_code.h"
#include "crypto/ed25519.h"

class ClientVersionVerifier {
 public:
  // Signed texts longer than this are refused as modified clients.
  static constexpr size_t kMaxSignedTextSize = 100;
  static constexpr uint32_t kMaxFailures = 10;

  // The team's default version key. Only the public half exists, so no
  // version verifies until the configured key is set; tests set their own.
  static const ed25519::Public_Key_t kDefaultVersionKey;

  explicit ClientVersionVerifier(const ed25519::Public_Key_t& versionKey = kDefaultVersionKey);

  // 0; 1 for a signature that is not base64 of 64 bytes; ERROR_client_is_modified for a text
  // longer than 100 bytes or a bad signature; ERROR_can_not_verify_client_at_this_moment after too many failures.
  ResultCode verify(std::string_view platform, std::string_view version, std::string_view signatureText);

  ResultCode failureCount() const { return m_Failures.load(); }
  // The manager's tick lowers the counter again; only it calls this.
  void resetFailures() { m_Failures = 0; }

  // The verifier every server uses unless the manager hands it its own; its
  // key comes from the KL3_CLIENT_VERSION_KEY setting of the environment
  // (base64 of the 32 key bytes) when given.
  static ClientVersionVerifier& processDefault();
  // Replaces the key of the process default (start-up, before clients come).
  static void setProcessVersionKey(const ed25519::Public_Key_t& versionKey);

 private:
  struct MurmurHash {
    size_t operator()(const std::string& text) const;
  };

  std::shared_mutex m_Lock;
  std::unordered_set<std::string, MurmurHash> m_Accepted;
  ed25519::Public_Key_t m_VersionKey;
  std::atomic<uint32_t> m_Failures{0};
};
