/*
 * These tests pin the mapping from numeric error codes to texts, then the result type that wraps
 * such a code. The wrapper must hand out the same number and text through its own accessors and
 * through std::error_code.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "common/ids/error_codes.h"
#include "common/ids/result_code.h"

TEST(ErrorCodes, TextsAndFallback) {
  struct Case {
    // The full 32 bits count: 0x10000 cut to 16 bits would be 0 and read "ok", yet its row expects
    // the fallback text.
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
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(getErrorMessageText(c.code), c.text) << std::hex << c.code;
    EXPECT_EQ(getErrorMessage(c.code), c.text);
  }
}

TEST(ResultCode, IsItsCodeWithItsText) {
  const ResultCode failed = ERROR_database_error;
  EXPECT_TRUE(failed.failed());
  EXPECT_EQ(failed, ERROR_database_error);
  EXPECT_STREQ(failed.message(), "database error");
  const std::error_code asErrorCode = failed.errorCode();
  EXPECT_EQ(asErrorCode.value(), 0x500);
  EXPECT_STREQ(asErrorCode.category().name(), "kl3server");
  EXPECT_EQ(asErrorCode.message(), "database error");
  // A result becomes a bare code only on purpose; a bare code becomes a result.
  static_assert(!std::is_convertible_v<ResultCode, uint32_t>);
  // Both conversion rules are checked while compiling, so breaking one stops the build instead of
  // failing a run.
  static_assert(std::is_convertible_v<uint32_t, ResultCode>);
  const uint32_t bare = failed.code();
  EXPECT_EQ(ResultCode(bare).code(), 0x500u);
  EXPECT_TRUE(ResultCode().ok());
}
