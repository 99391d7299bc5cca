#include "common/multipurposesingleton.h"

#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"

MultiPurposeSingleton::MultiPurposeSingleton()
    : m_StartParameters(std::make_unique<Variables>(startParameterPrototype())),
      m_InstanceProperties(std::make_unique<Variables>(instancePropertyPrototype())) {}

MultiPurposeSingleton& MultiPurposeSingleton::instance() {
  static MultiPurposeSingleton* singleton = new MultiPurposeSingleton();
  return *singleton;
}

const DeprecatedNameMap& deprecatedNames() {
  static const DeprecatedNameMap names = {
      {"query_ip_whitelist", start_param::query_ip_allowlist},
      {"query_ip_blacklist", start_param::query_ip_denylist},
  };
  return names;
}
