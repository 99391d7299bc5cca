#include <gtest/gtest.h>

#include <random>
#include <string>

#include "common/text/command_escape.h"

using namespace std::string_literals;

TEST(CommandEscape, EveryEscapedByteAndItsForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\", "\\\\"},
      {"/", "\\/"},
      {" ", "\\s"},
      {"|", "\\p"},
      {"\a", "\\a"},
      {"\b", "\\b"},
      {"\f", "\\f"},
      {"\n", "\\n"},
      {"\r", "\\r"},
      {"\t", "\\t"},
      {"\v", "\\v"},
      {"a b/c|d\\e", "a\\sb\\/c\\pd\\\\e"},
      // NUL and high bytes pass unchanged.
      {"x\0y\xff"s, "x\0y\xff"s},
  };
  for (const auto& [plain, escaped] : cases) {
    EXPECT_EQ(escapeCommandString(plain), escaped);
    EXPECT_EQ(unescapeCommandString(escaped), plain);
  }
}

TEST(CommandEscape, NothingToEscapeReturnsTheInputViewAndLeavesScratchAlone) {
  const std::string text = "clientlist-uid=\xc3\xa9";
  std::string scratch = "untouched";
  const std::string_view out = escapeToBuffer(text, scratch);
  EXPECT_EQ(out.data(), text.data());
  EXPECT_EQ(out.size(), text.size());
  EXPECT_EQ(scratch, "untouched");

  const std::string_view escaped = escapeToBuffer("a b", scratch);
  EXPECT_EQ(escaped, "a\\sb");
  EXPECT_EQ(escaped.data(), scratch.data());
}

TEST(CommandEscape, MalformedEscapesResolveWithoutFailing) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\\", "abc"},                              // a backslash at the end disappears
      {"\\", ""},       {"\\q\\Z\\1", "qZ1"},        // unknown letters stand for themselves
      {"\\\"", "\""},   {"x\\\xc3\xa9y", "x\xa9y"},  // backslash and the lead byte vanish
      {"\\\\s", "\\s"},                              // an escaped backslash is not an escape
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(unescapeCommandString(in), out) << in;
}

// Any byte string survives escaping, and its escaped form is a single token:
// no blank, no pipe, no line break.
TEST(CommandEscape, RoundTripOverRandomBytes) {
  std::mt19937 rng(20261216);
  std::uniform_int_distribution<int> length(0, 80);
  std::uniform_int_distribution<int> byte(0, 255);
  const std::string special = "\\/ |\a\b\f\n\r\t\v";
  std::uniform_int_distribution<size_t> pick(0, special.size() - 1);
  for (int round = 0; round < 2000; ++round) {
    std::string text(length(rng), '\0');
    for (char& c : text) {
      // Half of the bytes from the escape table so that runs of escapes and
      // escapes next to high bytes are common.
      c = byte(rng) < 128 ? special[pick(rng)] : static_cast<char>(byte(rng));
    }
    const std::string escaped = escapeCommandString(text);
    ASSERT_EQ(escaped.find_first_of(" |\r\n"), std::string::npos);
    ASSERT_EQ(unescapeCommandString(escaped), text);
  }
}

TEST(CommandEscape, SplitFirstPathElement) {
  struct Case {
    std::string path;
    std::string element;
    std::string rest;
  };
  const Case cases[] = {
      {"Lobby\\/Bar/Sub", "Lobby/Bar", "Sub"},
      {"Lobby", "Lobby", ""},
      {"", "", ""},
      {"a/", "a", ""},
      {"/b", "", "b"},
      {"a/b/c", "a", "b/c"},
      {"x\\\\/y", "x\\", "y"},  // escaped backslash, then a real separator
      {"x\\\"/y", "x\"", "y"},
      {"a\\sb/c", "a b", "c"},
      {"a\\", "a", ""},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_EQ(splitFirstPathElement(path), c.element) << c.path;
    EXPECT_EQ(path, c.rest) << c.path;
  }
}
