/*
 * Writes small list files into a temp dir, loads them into a CIDRManager and then checks what it
 * answers for single addresses, how it sums up its entries and what it logs. A load replaces the
 * content as a whole or, when a line is bad or the file cannot be read, leaves the earlier content
 * in place. Several tests therefore load twice on the same object, and the order of those loads is
 * part of the test.
 */
#include "query/cidr_manager.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/ids/error_codes.h"
#include "query/locked_log_sink.h"
#include "support/temp_dir.h"

namespace {

class CidrManagerTest : public ::testing::Test {
 protected:
  // Writes `content` as the list file and loads it.
  ResultCode loadText(const std::string& content) {
    writeFile(file, content);
    return list.load(file, {});
  }

  // Declared before `file`, whose initial value needs it; members are set up in this order.
  TempDir dir;
  std::string file = dir.file("list.txt");
  CIDRManager list{"query_ip_allowlist"};
  LockedLogSink log;
};

TEST_F(CidrManagerTest, MembershipOfRanges) {
  ASSERT_EQ(loadText("# comment\n\n  10.0.0.0/8\r\n10.1.0.0/16\n192.168.0.1\n172.16.9.9/12\n::1\nfe80::/10\n"
                     "2001:db8::/32 \n"),
            ERROR_ok);
  struct Case {
    const char* address;
    bool member;
  };
  const Case cases[] = {
      {"10.1.2.3", true},
      {"10.200.0.1", true},
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.168.0.1", true},
      {"192.168.0.2", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"::1", true},
      {"::2", false},
      {"fe80::1%2", true},
      {"febf::1", true},
      {"fec0::1", false},
      {"2001:db8:1::5", true},
      {"2001:db9::", false},
      {"::ffff:10.1.2.3", false},
      {"not an address", false},
      {"255.255.255.255", false},
  };
  for (const Case& c : cases) EXPECT_EQ(list.contains(c.address), c.member) << c.address;
  // A nested entry adds nothing to the ranges but stays in the summary.
  EXPECT_EQ(list.summary(),
            "10.0.0.0/8, 10.1.0.0/16, 192.168.0.1/32, 172.16.9.9/12, ::1/128, fe80::/10, 2001:db8::/32, ");
}

TEST_F(CidrManagerTest, WideEntriesAndPrefixForms) {
  // The prefix is read as an unsigned 16-bit number with an optional sign. So -1 becomes 65535,
  // which counts as no prefix and gives /32, and +0 is plain 0. The /0 entries must reach the very
  // last address without wrapping round.
  ASSERT_EQ(loadText("10.1.2.3/8\n0.0.0.0/0\n5.5.5.5/-1\n::/+0\n"), ERROR_ok);
  EXPECT_TRUE(list.contains("10.9.9.9"));
  EXPECT_TRUE(list.contains("255.255.255.255"));
  EXPECT_TRUE(list.contains("ffff::1"));
  EXPECT_EQ(list.summary(), "10.1.2.3/8, 0.0.0.0/0, 5.5.5.5/32, ::/0, ");
}

TEST_F(CidrManagerTest, ManyRangesAreSearchedCorrectly) {
  std::string content;
  for (int i = 0; i < 200; ++i) content += "10." + std::to_string(i) + ".0.0/16\n";
  // The decimal digits of i are read as hexadecimal in an address, so 10 follows 9 with a gap
  // between. The last range is 2001:db8:39::/48, and 2001:db8:40::1 lies outside.
  for (int i = 0; i < 40; ++i) content += "2001:db8:" + std::to_string(i) + "::/48\n";
  ASSERT_EQ(loadText(content), ERROR_ok);
  EXPECT_TRUE(list.contains("10.0.0.1"));
  EXPECT_TRUE(list.contains("10.199.255.255"));
  EXPECT_FALSE(list.contains("10.200.0.0"));
  EXPECT_TRUE(list.contains("2001:db8:39::1"));
  EXPECT_FALSE(list.contains("2001:db8:40::1"));
}

TEST_F(CidrManagerTest, BadLinesFailAndKeepTheOldContent) {
  ASSERT_EQ(loadText("127.0.0.1\n"), ERROR_ok);
  struct Case {
    const char* content;
    const char* message;
  };
  // A # starts a comment only at the beginning of a line. The masks fail in two ways: 33, 129 and
  // -2 (65534 in 16 bits) are numbers that are too large, while x, nothing at all and 65536 do not
  // convert to 16 bits, which adds the conversion text to the message.
  const Case cases[] = {
      {"127.0.0.2 # office\n", "Invalid ip address 127.0.0.2 # office"},
      {"127.0.0.2/33\n", "Invalid mask 127.0.0.2/33"},
      {"::2/129\n", "Invalid mask ::2/129"},
      {"127.0.0.2/-2\n", "Invalid mask 127.0.0.2/65534"},
      {"127.0.0.2/x\n",
       "Invalid mask 127.0.0.2/x bad lexical cast: source type value could not be interpreted as target"},
      {"127.0.0.2/\n",
       "Invalid mask 127.0.0.2/ bad lexical cast: source type value could not be interpreted as target"},
      {"127.0.0.2/65536\n",
       "Invalid mask 127.0.0.2/65536 bad lexical cast: source type value could not be interpreted as target"},
      {"1.2.3\n", "Invalid ip address 1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    log.clear();
    // A good line comes before the bad one, so the checks below show that nothing of a failing
    // file is taken over.
    EXPECT_EQ(loadText(std::string("127.0.0.3\n") + c.content), ERROR_invalid_parameter);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, c.message);
    EXPECT_EQ(lines[0].level, LOG_ERROR);
    EXPECT_EQ(lines[0].channel, "CIDRManager");
    EXPECT_TRUE(list.contains("127.0.0.1"));
    EXPECT_FALSE(list.contains("127.0.0.3"));
  }
}

// Comments and blank lines do not count as a change, but the order of the entries does: the three
// loads with entries give two update lines.
TEST_F(CidrManagerTest, UpdateLineOnlyWhenTheEntriesChange) {
  EXPECT_EQ(loadText(""), ERROR_ok);
  EXPECT_TRUE(log.lines().empty());  // empty stays empty: no update line

  EXPECT_EQ(loadText("1.1.1.1\n2.2.2.2\n"), ERROR_ok);
  EXPECT_EQ(loadText("# same entries\n1.1.1.1\n\n2.2.2.2\n"), ERROR_ok);
  EXPECT_EQ(loadText("2.2.2.2\n1.1.1.1\n"), ERROR_ok);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "updated query_ip_allowlist ips: 1.1.1.1/32, 2.2.2.2/32, ");
  EXPECT_EQ(lines[0].level, LOG_INFO);
  EXPECT_EQ(lines[1].text, "updated query_ip_allowlist ips: 2.2.2.2/32, 1.1.1.1/32, ");
}

TEST_F(CidrManagerTest, MissingFileIsCreatedOnceWithTheDefaults) {
  const std::string allow = dir.file("query_ip_allowlist.txt");
  // Names are tried in turn, split at the bars. With neither file there, the first name is created
  // from the defaults, one per line.
  const std::string names = allow + "|| " + dir.file("query_ip_whitelist.txt");
  EXPECT_EQ(list.load(names, {"127.0.0.1", "::1"}), ERROR_ok);
  EXPECT_EQ(readFile(allow), "127.0.0.1\n::1\n");
  EXPECT_TRUE(list.contains("127.0.0.1"));
  EXPECT_TRUE(list.contains("::1"));

  // A file gone later in the run is not made again; the content stays.
  std::filesystem::remove(allow);
  EXPECT_EQ(list.load(names, {"127.0.0.1", "::1"}), ERROR_file_input_output_error);
  EXPECT_FALSE(std::filesystem::exists(allow));
  EXPECT_TRUE(list.contains("127.0.0.1"));

  // The second name serves once it exists (trimmed of the blank before it).
  writeFile(dir.file("query_ip_whitelist.txt"), "10.0.0.0/8\n");
  // The load takes the second file in place of the old content, so the address from the defaults
  // is gone.
  EXPECT_EQ(list.load(names, {}), ERROR_ok);
  EXPECT_TRUE(list.contains("10.1.1.1"));
  EXPECT_FALSE(list.contains("127.0.0.1"));
}

TEST_F(CidrManagerTest, UnreadableChoiceWarnsAndKeepsContent) {
  ASSERT_EQ(loadText("1.1.1.1\n"), ERROR_ok);
  // A directory is not a regular file, so it is taken as the missing first
  // name; creating it fails silently and reading it fails with a warning.
  CIDRManager other("query_ip_denylist");
  EXPECT_EQ(other.load(dir.path().string(), {"1.2.3.4"}), ERROR_ok);
  // Picked by prefix because the first load has already logged its update line.
  const auto warnings = log.starting("unable to load ");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].text, "unable to load query_ip_denylist, filename: " + dir.path().string());
  EXPECT_EQ(warnings[0].level, LOG_WARNING);
}

}  // namespace
