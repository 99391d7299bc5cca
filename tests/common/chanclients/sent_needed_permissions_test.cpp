#include "common/chanclients/sent_needed_permissions.h"

#include <gtest/gtest.h>

namespace {

// What was sent is read back; a default sent again (or first) leaves nothing
// stored, so a client that holds the defaults costs nothing.
TEST(SentNeededPermissions, KeepsOnlyValuesOtherThanTheDefault) {
  SentNeededPermissions sent;
  EXPECT_EQ(sent.get(182, 75), 75);
  sent.set(182, 75, 75);
  EXPECT_EQ(sent.size(), 0u);

  struct Step {
    uint32_t id;
    int32_t value;
  };
  for (const Step& step : {Step{233, 1}, Step{26, -1}, Step{182, 0}, Step{137, 50}, Step{26, 3}})
    sent.set(step.id, step.value, 75);
  EXPECT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent.get(26, 75), 3);  // the later value
  EXPECT_EQ(sent.get(182, 75), 0);
  EXPECT_EQ(sent.get(137, 75), 50);
  EXPECT_EQ(sent.get(233, 75), 1);
  EXPECT_EQ(sent.get(44, 75), 75);  // never sent

  sent.set(137, 75, 75);  // back to the default: forgotten
  EXPECT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.get(137, 75), 75);
}

}  // namespace
