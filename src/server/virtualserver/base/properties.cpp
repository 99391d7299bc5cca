/*
 * Lifts a server's properties to the lowest values it accepts and computes the keyed hash for its
 * passwords. Both methods take the ServerLock and work on the server's own properties. The hash
 * reads the stored key pair text, so the same password hashes differently before and after that
 * text changes.
 */
#include <utility>

#include "common/crypt/sha1_base64.h"
#include "common/variables/virtual_server_properties.h"
#include "server/virtualserver/base/virtualserverbase.h"

namespace {

// Floors of the properties that clients of older builds or a broken banner
// rotation could otherwise be held to.
constexpr uint32_t kMinBannerIntervalSeconds = 60;
constexpr int32_t kDefaultFloodTickReduce = 5;
constexpr uint64_t kMinClientVersion = 1560850141;
constexpr uint64_t kMinAndroidVersion = 1559834030;
constexpr uint64_t kMinIosVersion = 1559144369;

}  // namespace

void VirtualServerBase::enforcePropertyMinimums() {
  ServerLock lock(*this);
  const uint32_t interval = getVariableAsUInt(server_prop::virtualserver_hostbanner_gfx_interval);
  // An interval of 0 is left alone, so only 1 to 59 are raised: 30 becomes 60.
  if (interval > 0 && interval < kMinBannerIntervalSeconds) {
    setVariableAsUInt(server_prop::virtualserver_hostbanner_gfx_interval, kMinBannerIntervalSeconds);
  }
  if (getVariableAsInt(server_prop::virtualserver_antiflood_points_tick_reduce) == 0) {
    setVariableAsInt(server_prop::virtualserver_antiflood_points_tick_reduce, kDefaultFloodTickReduce);
  }
  const std::pair<uint64_t, uint64_t> versionFloors[] = {
      {server_prop::virtualserver_min_client_version, kMinClientVersion},
      {server_prop::virtualserver_min_android_version, kMinAndroidVersion},
      {server_prop::virtualserver_min_ios_version, kMinIosVersion},
  };
  for (const auto& [index, floor] : versionFloors) {
    if (getVariableAsUInt64(index) < floor) setVariableAsUInt64(index, floor);
  }
}

// The key pair text goes after the input, and applyPassword compares against the hash of "" to
// recognise an absent password; changing this order would make stored passwords stop matching.
std::string VirtualServerBase::hashWithServerKey(std::string_view text) {
  ServerLock lock(*this);
  std::string keyed(text);
  keyed += getVariableAsString(server_prop::virtualserver_keypair);
  return sha1Base64(keyed);
}
