/*
 * Parses settings texts held in memory and checks both outcomes of readHttpFtSettings. A good text
 * fills the API part and a list of storage classes, whose avatar and icon quotas inherit from the
 * class defaults. A bad one must leave the whole result empty and log a single error line, which a
 * RecordingLogSink created before the read picks up. The last test hands parsed settings to the
 * manager and looks classes up there.
 */
#include "common/filetransfer/http_file_transfer_settings.h"

#include <sstream>

#include <gtest/gtest.h>

#include "common/filetransfer/http_file_transfer_manager.h"
#include "common/ids/error_codes.h"
#include "common/recording_log_sink.h"

namespace filetransfer {
namespace {

// A complete [settings] section that ends in a newline, so tests can append class sections
// directly.
const std::string kSettings =
    "[settings]\n"
    "api url = https://files.example.test/api\n"
    "token duration seconds = 3600\n"
    "key name = key-1\n"
    "key value = c2VjcmV0LWtleQ==\n";  // "secret-key"

ResultCode readText(const std::string& text, HttpFtSettings& settings) {
  std::istringstream input(text);
  return readHttpFtSettings(input, settings);
}

// Describes what a failed read must leave behind: no API value and no class. A new settings field
// needs a check here too, or a leftover in it would go unnoticed.
bool isEmpty(const HttpFtSettings& settings) {
  return settings.api.apiUrl.empty() && settings.api.tokenDurationSeconds == 0 && settings.api.keyName.empty() &&
         settings.api.keyBytes.empty() && settings.storageClasses.all().empty();
}

TEST(HttpFtSettings, ReadsApiSettingsAndClassesInFileOrder) {
  RecordingLogSink log;
  HttpFtSettings settings;
  // The sections are deliberately out of alphabetical order, so a reader that sorts them would
  // fail. The dot in [alpha.beta] must stay part of the name and not be taken as a path separator.
  ASSERT_EQ(readText(kSettings + "[zeta]\n"
                                 "max file size = 1048576\n"
                                 "[alpha.beta]\n"
                                 "server store = 100\n"
                                 "channel store = 200\n"
                                 "user store = 300\n"
                                 "max file size = -1\n"
                                 "avatars user store = -1\n"
                                 "icons max file size = 100000\n"
                                 "[default]\n"
                                 "server store = 0\n",
                     settings),
            ERROR_ok);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(settings.api.apiUrl, "https://files.example.test/api");
  EXPECT_EQ(settings.api.tokenDurationSeconds, 3600);
  EXPECT_EQ(settings.api.keyName, "key-1");
  // The key is stored decoded, as raw bytes, not as the base64 text of the file.
  EXPECT_EQ(std::string(settings.api.keyBytes.begin(), settings.api.keyBytes.end()), "secret-key");

  const auto& classes = settings.storageClasses.all();
  // Fatal on mismatch, because the lines below index the list.
  ASSERT_EQ(classes.size(), 3u);
  EXPECT_EQ(classes[0].name, "zeta");
  EXPECT_EQ(classes[1].name, "alpha.beta");
  EXPECT_EQ(classes[2].name, "default");

  // Only the max file size set: every set inherits it.
  const HttpFtQuota onlySize{0, 0, 0, 1048576};
  EXPECT_EQ(classes[0].defaults, onlySize);
  EXPECT_EQ(classes[0].avatars, onlySize);
  EXPECT_EQ(classes[0].icons, onlySize);

  // Special-channel keys override only their own set's field.
  const HttpFtStorageClass* full = settings.storageClasses.find("alpha.beta");
  ASSERT_NE(full, nullptr);
  // Quota fields run server, channel, user, max file size.
  EXPECT_EQ(full->defaults, (HttpFtQuota{100, 200, 300, -1}));
  // "avatars user store = -1" turns only the third field from 300 to -1; the other three are
  // inherited.
  EXPECT_EQ(full->avatars, (HttpFtQuota{100, 200, -1, -1}));
  // Here only the max file size differs, 100000 in place of -1, and the user store stays 300: the
  // avatars key does not reach the icons.
  EXPECT_EQ(full->icons, (HttpFtQuota{100, 200, 300, 100000}));

  // An explicit 0 equals the default, yet the section still counts as a class.
  EXPECT_EQ(classes[2].defaults, HttpFtQuota{});
  EXPECT_EQ(settings.storageClasses.find("Zeta"), nullptr);  // exact match only
  EXPECT_EQ(settings.storageClasses.find("alpha"), nullptr);
}

TEST(HttpFtSettings, SettingsWithoutClassesHaveNone) {
  HttpFtSettings settings;
  ASSERT_EQ(readText(kSettings, settings), ERROR_ok);
  EXPECT_TRUE(settings.storageClasses.all().empty());
  // [settings] is a section of the file but must not turn up as a storage class.
  EXPECT_EQ(settings.storageClasses.find("settings"), nullptr);
}

TEST(HttpFtSettings, BadFilesGiveInvalidParameterAndOneErrorLine) {
  const std::string noDuration = "[settings]\napi url = u\nkey name = k\nkey value = c2VjcmV0LWtleQ==\n";
  // The limits are met closely: 4294967296 is 2^32, one more than 32 bits hold, and -2 is the
  // first value below the permitted -1. "1h" shows that leading digits are not enough. With no
  // [settings] at all, the error names the API URL, so that key is looked up first.
  const struct {
    const char* what;
    std::string text;
    std::string logPrefix;  // the logged line starts with this
  } cases[] = {
      {"missing duration", noDuration, "No such node (settings.token duration seconds)"},
      {"missing settings", "[cls]\nuser store = 1\n", "No such node (settings.api url)"},
      {"duration not a number",
       "[settings]\napi url = u\ntoken duration seconds = 1h\nkey name = k\nkey value = AA==\n",
       "invalid number (key: settings.token duration seconds) (Value: \"1h\")"},
      {"duration beyond 32 bits",
       "[settings]\napi url = u\ntoken duration seconds = 4294967296\nkey name = k\nkey value = AA==\n",
       "invalid number (key: settings.token duration seconds)"},
      {"value below -1", kSettings + "[cls]\nchannel store = -2\n",
       "invalid value (key: cls.channel store) (Value: \"-2\")"},
      {"special value below -1", kSettings + "[cls]\nicons server store = -5\n",
       "invalid value (key: cls.icons server store) (Value: \"-5\")"},
      {"quota not a number", kSettings + "[cls]\nuser store = lots\n",
       "invalid number (key: cls.user store) (Value: \"lots\")"},
      {"not an ini file", "[settings\napi url = u\n", ""},
      {"duplicate section", kSettings + "[cls]\nuser store = 1\n[cls]\nuser store = 2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLogSink log;
    HttpFtSettings settings;
    // Starts from a used object: a failed read must clear old values, not just skip writing new
    // ones.
    settings.api.apiUrl = "left over";
    EXPECT_EQ(readText(c.text, settings), ERROR_invalid_parameter);
    EXPECT_TRUE(isEmpty(settings));
    // One line exactly, so a reader that goes on after the first error and logs again fails here.
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].level, LOG_ERROR);
    EXPECT_EQ(log.lines[0].channel, "HttpFtSettings");
    // rfind with position 0 is a starts-with test. An empty prefix matches any text, so for the
    // two texts the ini parser itself rejects, the wording is left open.
    EXPECT_EQ(log.lines[0].text.rfind(c.logPrefix, 0), 0u) << log.lines[0].text;
  }
}

TEST(HttpFtSettings, BadBase64KeyIsNeverLogged) {
  RecordingLogSink log;
  // Nine letters are two groups of four and one left over, whose 6 bits cannot make a byte.
  HttpFtSettings settings;
  // Nine base64 letters cannot end a base64 text.
  const std::string secret = "TOPSECRET";
  EXPECT_EQ(readText("[settings]\napi url = u\ntoken duration seconds = 5\nkey name = k\nkey value = " + secret + "\n",
                     settings),
            ERROR_invalid_parameter);
  EXPECT_TRUE(isEmpty(settings));
  ASSERT_EQ(log.lines.size(), 1u);
  // Compared whole, not by prefix as in the test above, so a value appended to the message would
  // fail.
  EXPECT_EQ(log.lines[0].text, "Error during base64 decode of http setting key value");
  EXPECT_EQ(log.lines[0].channel, "HttpFtSettings");
  // Keeps guarding the key even if the expected wording above is changed one day.
  EXPECT_EQ(log.lines[0].text.find("TOPSECRET"), std::string::npos);
}

TEST(HttpFtSettings, ManagerLooksClassesUpByExactName) {
  HttpFtSettings settings;
  ASSERT_EQ(readText(kSettings + "[Gold]\nuser store = 7\n", settings), ERROR_ok);
  const HTTP_FileTransfer_Manager manager(settings.api, settings.storageClasses);
  EXPECT_EQ(manager.apiSettings().keyName, "key-1");
  ASSERT_NE(manager.findStorageClass("Gold"), nullptr);
  // The section sets only "user store", so the icons quota shows the inherited 7 through the
  // manager too.
  EXPECT_EQ(manager.findStorageClass("Gold")->icons.userStore, 7);
  EXPECT_EQ(manager.findStorageClass("gold"), nullptr);
}

}  // namespace
}  // namespace filetransfer
