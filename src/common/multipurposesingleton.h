#pragma once
// The one process-wide object through which the server reaches its
// configuration: the live start parameters and the live instance properties.
//
// Threads: built by the first instance() call on the main thread before any
// other thread exists. The start parameters are filled during start-up and
// read-only afterwards; the instance properties are changed by their owners
// (schema revision, permission upgrade, monthly counters) during start-up and
// maintenance. Neither set has a lock of its own.

#include <cstdint>
#include <memory>
#include <string>

#include "common/variables/variables.h"

class MultiPurposeSingleton {
 public:
  static MultiPurposeSingleton& instance();

  Variables& startParameters() { return *m_StartParameters; }
  Variables& instanceProperties() { return *m_InstanceProperties; }

  // The instance properties and their rows in the database. Defined with the
  // database layer (server/database/instance_properties_storage.cpp), so only
  // programs that link it can call them.
  // Replaces the instance properties by the defaults stored under id 0 and
  // server id 0: 0, 1281 without rows, or the query's code.
  uint32_t loadInstanceProperties();
  // Stores the persisted instance properties under the text id (the machine id).
  uint32_t saveInstanceProperties(const std::string& id);

 private:
  MultiPurposeSingleton();

  std::unique_ptr<Variables> m_StartParameters;
  std::unique_ptr<Variables> m_InstanceProperties;
};

// Old start-parameter names still understood: "query_ip_whitelist" maps to
// query_ip_allowlist, "query_ip_blacklist" to query_ip_denylist.
const DeprecatedNameMap& deprecatedNames();
