#pragma once
// What kind of client a client_type property value names. The numbers are
// stored in the database and shown to ServerQuery clients. Some callers treat
// every value but Voice as a ServerQuery client, others only Query.

#include <cstdint>

#include "common/variables/client_properties.h"
#include "common/variables/variables.h"

enum class ClientType : uint32_t {
  Voice = 0,  // connected through the voice protocol
  Query = 1,  // a ServerQuery session (also the guest and instance accounts)
};

inline ClientType clientTypeOf(const Variables& client) {
  return static_cast<ClientType>(client.getVariableAsUInt(client_prop::client_type));
}
inline void setClientType(Variables& client, ClientType type) {
  client.setVariableAsUInt(client_prop::client_type, static_cast<uint32_t>(type));
}
