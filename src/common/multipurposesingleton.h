#pragma once
// The one process-wide object through which the server reaches its
// configuration: the live start parameters and the live instance properties.
//
// Threads: built by the first instance() call on the main thread before any
// other thread exists. The start parameters are filled during start-up and
// read-only afterwards; the instance properties are changed by their owners
// (schema revision, permission upgrade, monthly counters) during start-up and
// maintenance. Neither set has a lock of its own.

#include <memory>

#include "common/variables/variables.h"

class MultiPurposeSingleton {
 public:
  static MultiPurposeSingleton& instance();

  Variables& startParameters() { return *m_StartParameters; }
  Variables& instanceProperties() { return *m_InstanceProperties; }

 private:
  MultiPurposeSingleton();

  std::unique_ptr<Variables> m_StartParameters;
  std::unique_ptr<Variables> m_InstanceProperties;
};

// Old start-parameter names still understood: "query_ip_whitelist" maps to
// query_ip_allowlist, "query_ip_blacklist" to query_ip_denylist.
const DeprecatedNameMap& deprecatedNames();
