#include <gtest/gtest.h>

#include "common/ids/error_codes.h"

TEST(ErrorCodes, TextsAndFallback) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  const Case cases[] = {
      {0x0000, "ok"},
      {0x0501, "database empty result set"},
      {0x0701, "Connection lost"},
      {0x0918, "Channelmask set bits count (speakers) is not the same as channel (count)"},
      {0x1311, "certifcate invalid size"},
      {0x080d, "file exceeds file system's maximum file size"},
      {0x1000, "unknown error code"},
      {0x0005, "unknown error code"},  // the gap in group 0
      {0x0008, "unknown error code"},
      {0x0b00, "unknown error code"},
      {0x1500, "unknown error code"},
      {0x10000, "unknown error code"},
      {0x1404, "missing apikey"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(getErrorMessageText(c.code), c.text) << std::hex << c.code;
    EXPECT_EQ(getErrorMessage(c.code), c.text);
  }
}
