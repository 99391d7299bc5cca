#pragma once
// A virtual server's user integrations as they are held in memory: one
// entry per integration (a link to an account of an outside service) with
// the actions that a signed response for it earns.
//
// Threads: entries belong to their virtual server and are read and changed
// under its server lock.

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

struct IntegrationAction {
  uint64_t actionId = 0;      // given by the database on insert
  uint32_t responseType = 0;  // compared with a response's specifier type
  std::string responseValue;  // compared bytewise with the specifier's value
  uint32_t actionType = 0;    // 1 = membership of the server group named by actionValue
  std::string actionValue;
};

struct IntegrationEntry {
  std::string id;  // 16 bytes
  int32_t type = 0;
  std::string userInfo;  // opaque bytes given when the integration was added
  std::vector<IntegrationAction> actions;
};

// Keyed by the 16-byte integration id.
using IntegrationMap = std::unordered_map<std::string, IntegrationEntry>;

struct IntegrationRequestSignature {
  uint64_t timestamp = 0;  // seconds since 1970-01-01 UTC
  std::string signature;   // 64 bytes
};

// Signs the request data a client takes to the identity service, with the
// virtual server's own key: arguments are the serialized integration info,
// the client's identity id bytes and the server's unique identifier.
using RequestSigner = std::function<IntegrationRequestSignature(
    const std::string& integrationInfo, const std::string& identityId, const std::string& uniqueIdentifier)>;
