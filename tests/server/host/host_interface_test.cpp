/*
 * Checks that channel creation parameters own their properties: a copy in a list keeps its values
 * when the source changes, a moved-from element can be assigned again, and the heap object can be
 * deleted through its base class.
 */
#include "server/host/host_interface.h"

#include <gtest/gtest.h>

#include <memory>

#include "common/variables/channel_properties.h"

namespace {

TEST(ChannelCreationParams, CopiesAreIndependentAndDeleteThroughTheBase) {
  auto* params = new KL3ChannelCreationParams();
  params->parentChannelId = 3;
  params->channelId = 9;
  params->channelProperties->setTextVariable(channel_prop::channel_name, "Lobby");

  KL3ChannelCreationParamsList list;
  list.push_back(*params);
  params->channelProperties->setTextVariable(channel_prop::channel_name, "Changed");
  EXPECT_EQ(list[0].parentChannelId, 3u);
  EXPECT_EQ(list[0].channelId, 9u);
  EXPECT_EQ(list[0].channelProperties->getVariableAsString(channel_prop::channel_name), "Lobby");

  KL3ChannelCreationParams moved = std::move(list[0]);
  EXPECT_EQ(moved.channelProperties->getVariableAsString(channel_prop::channel_name), "Lobby");
  list[0] = moved;  // a moved-from element takes a copy again
  EXPECT_EQ(list[0].channelProperties->getVariableAsString(channel_prop::channel_name), "Lobby");

  // The object came from a plain new, so this owner takes over the delete and must stay the last
  // use of params.
  std::unique_ptr<KL3PublicApiDeletable> base(params);  // frees its properties through the base
}

}  // namespace
