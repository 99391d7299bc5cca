#include <gtest/gtest.h>

#include "common/multipurposesingleton.h"
#include "common/variables/instance_properties.h"
#include "common/variables/start_parameters.h"

namespace {

TEST(MultiPurposeSingleton, HoldsBothLiveSetsAndTheOldNames) {
  MultiPurposeSingleton& singleton = MultiPurposeSingleton::instance();
  EXPECT_EQ(&singleton, &MultiPurposeSingleton::instance());
  EXPECT_EQ(&singleton.startParameters().prototype(), &startParameterPrototype());
  EXPECT_EQ(&singleton.instanceProperties().prototype(), &instancePropertyPrototype());

  const DeprecatedNameMap& names = deprecatedNames();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names.at("query_ip_whitelist"), start_param::query_ip_allowlist);
  EXPECT_EQ(names.at("query_ip_blacklist"), start_param::query_ip_denylist);
  EXPECT_EQ(startParameterPrototype().getName(start_param::query_ip_allowlist), "query_ip_allowlist");
  EXPECT_EQ(startParameterPrototype().getName(start_param::query_ip_denylist), "query_ip_denylist");
}

}  // namespace
