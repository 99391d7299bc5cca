// The command line: no argument, one port, --update, and the usage line.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kldns/command_line.h"
#include "kldns/port_text.h"

namespace {

using Action = kldns::CommandLine::Action;

// A negative number counts back from 65536, so "-1" is 65535 and "-65535" is 1. Zero is refused
// here in both spellings, although parsePortText accepts it. The port column is compared for serve
// rows alone; elsewhere its 0 is filler.
TEST(KldnsCommandLine, PortsUpdateAndUsage) {
  const struct {
    std::vector<const char*> args;
    Action action;
    std::uint16_t port;
  } cases[] = {
      {{}, Action::serve, 41144},        {{"41145"}, Action::serve, 41145},
      {{"+80"}, Action::serve, 80},      {{"-1"}, Action::serve, 65535},
      {{"-65535"}, Action::serve, 1},    {{"65535"}, Action::serve, 65535},
      {{"--update"}, Action::update, 0}, {{"0"}, Action::usage, 0},
      {{"-0"}, Action::usage, 0},        {{"abc"}, Action::usage, 0},
      {{""}, Action::usage, 0},          {{"65536"}, Action::usage, 0},
      {{"80 "}, Action::usage, 0},       {{"--Update"}, Action::usage, 0},
      {{"80", "81"}, Action::usage, 0},  {{"--update", "80"}, Action::usage, 0},
  };
  for (const auto& c : cases) {
    // The program name takes the first slot, so an empty args row gives a count of 1 and selects
    // the default port.
    std::vector<const char*> argv{"./kldnsserver"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto line = kldns::parseCommandLine(static_cast<int>(argv.size()), argv.data());
    const std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(line.action, c.action) << shown;
    if (c.action == Action::serve) {
      EXPECT_EQ(line.port, c.port) << shown;
    }
  }
}

TEST(KldnsCommandLine, UsageNamesTheProgramAsCalled) {
  EXPECT_EQ(kldns::usageText("./kldnsserver"), "Usage: \"./kldnsserver [port]\" or \"./kldnsserver --update\"");
}

// Valid results lie in 0 to 65535, so -1 can mark a refusal without clashing. "-65536" is refused,
// not wrapped to 0, and the twenty-digit number, too large for 64 bits, must be refused as well.
TEST(KldnsPortText, SignsAndLimits) {
  const struct {
    std::string text;
    int port;  // -1: refused
  } cases[] = {
      {"0", 0},         {"+0080", 80}, {"-1", 65535},  {"-65535", 1}, {"-0", 0},
      {"65535", 65535}, {"65536", -1}, {"-65536", -1}, {"", -1},      {"+", -1},
      {"-", -1},        {"1a", -1},    {" 1", -1},     {"0x10", -1},  {"99999999999999999999", -1},
  };
  for (const auto& c : cases) {
    const auto port = kldns::parsePortText(c.text);
    EXPECT_EQ(port ? *port : -1, c.port) << c.text;
  }
}

}  // namespace
