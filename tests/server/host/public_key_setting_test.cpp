// Keys named in the environment: unset, well-formed and malformed values.

#include "server/host/public_key_setting.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/crypt/common_crypt_functions.h"
#include "common/recording_log_sink.h"

// Each case sets the variable, reads it through publicKeySetting and compares both the result and
// the log. Unset and empty values quietly give no key, while a wrong length or bad base64 gives no
// key and one error line.
TEST(PublicKeySetting, UnsetGoodAndBadValues) {
  constexpr const char* kName = "KL3_TEST_PUBLIC_KEY";
  ed25519::Public_Key_t key{};
  // The bytes run 1, 6, 11 up to 31 * 5 + 1 = 156, so they fit a uint8_t and a shifted or swapped
  // byte would fail the comparison.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 5 + 1);
  const std::string good = cryptBase64Encode(key.data(), key.size());
  const std::string shortKey = cryptBase64Encode(key.data(), 31);
  struct Case {
    const char* value;  // null: unset
    bool present;
    bool logged;
  };
  const Case cases[] = {
      {nullptr, false, false},         {"", false, false},           {good.c_str(), true, false},
      {shortKey.c_str(), false, true}, {"not base64!", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      unsetenv(kName);
    } else {
      setenv(kName, c.value, 1);
    }
    RecordingLogSink log;
    const auto read = publicKeySetting(kName, "Test", "the default is used");
    EXPECT_EQ(read.has_value(), c.present);
    if (c.present) {
      EXPECT_EQ(*read, key);
    }
    // Must be an ASSERT, because log.lines[0] is read below.
    ASSERT_EQ(log.lines.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log.lines[0].text, std::string(kName) + " is not base64 of a 32-byte key; the default is used");
      EXPECT_EQ(log.lines[0].level, LOG_ERROR);
      EXPECT_EQ(log.lines[0].text.find(c.value), std::string::npos);  // the value itself is never logged
    }
  }
  unsetenv(kName);
}
