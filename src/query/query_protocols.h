#pragma once
// Which ServerQuery protocols run (start parameter query_protocols) and
// where each listener binds.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum class Query_Protocol_Type : int32_t { raw = 0, ssh = 1, http = 2, https = 3 };

// The words of query_protocols, split at "," and trimmed, compared without
// case; every other word gets one ERROR line "invalid value '<word>' in
// query_protocols." and is ignored.
std::set<Query_Protocol_Type> parseQueryProtocols();

// parseQueryProtocols of the first call, kept for the life of the process.
bool queryProtocolEnabled(Query_Protocol_Type type);

struct QueryListenerConfig {
  std::vector<std::string> addresses;  // empty: the default addresses
  int32_t port = 0;
};

// The address parameter's list when it was set (ini file or command line),
// else the addresses stored as query bindings; the port parameter's value.
QueryListenerConfig queryListenerConfig(uint64_t addressParameter, uint64_t portParameter,
                                        const std::vector<std::string>& storedBindings);
