/*
 * Checks how a set of variables is written to and read from command text, over a small table with
 * chosen flags and over three real property tables. Text is parsed into a ParameterParser, applied
 * to a Variables set under a flag mask, then read back through getters or written out again. Sets
 * that pass changes to each other are built from one static table. Items are written in index
 * order, whatever the order they were set in.
 */
#include <gtest/gtest.h>

#include "common/ids/error_codes.h"
#include "common/text/parameter_parser.h"
#include "common/variables/channel_properties.h"
#include "common/variables/connection_properties.h"
#include "common/variables/variables.h"
#include "common/variables/virtual_server_properties.h"

namespace {

enum : uint64_t { kName = 0, kLimit = 1, kHidden = 2, kFlag = 3, kGain = 4, kWide = 5 };

// Flags chosen so that each mask test has an item inside and one outside.
const VariablesPrototype& editPrototype() {
  // Built once, on first use. Sets made from it refer to this one object and so count as sets of
  // the same table.
  static const VariablesPrototype prototype = [] {
    VariablesPrototype table;
    table.reserve(6)
        .addString("name", kName, 0x3, "")
        .addUInt64("limit", kLimit, 0x9, 0)
        .addString("hidden", kHidden, 0, "secret")
        .addBool("flag", kFlag, 0x2, false)
        .addDouble("gain", kGain, 0x1, 0.0)
        .addInt("wide", kWide, 0x10000, 0);
    return VariablesPrototype::moveConstruct(table);
  }();
  return prototype;
}

ParameterParser parsed(const std::string& line) {
  ParameterParser parser;
  parser.parseString(line);
  return parser;
}

TEST(VariablesParameters, ToParameterStringEscapesAndSelects) {
  Variables v(editPrototype());
  // An item is written when its flags share a bit with the mask: hidden has no flags and wide has
  // just 0x10000, so 0xffff leaves both out. An empty text gives the bare name without an equals
  // sign.
  EXPECT_EQ(v.toParameterString(0xffff, false), "name limit=0 flag=0 gain=0.0000");
  EXPECT_EQ(v.toParameterString(0xffff, true), "");
  EXPECT_EQ(v.setVariableAsString(kName, "a b|c/d"), ERROR_ok);
  EXPECT_EQ(v.setVariableAsString(kLimit, "-1"), ERROR_ok);
  v.setVariableAsInt(kWide, 7);  // only a high flag: never selected by 0xffff
  // flag and gain were not set, so the changed-only form leaves them out. The -1 given to the
  // unsigned limit reads back as 2^64 - 1.
  EXPECT_EQ(v.toParameterString(0xffff, true), "name=a\\sb\\pc\\/d limit=18446744073709551615");
  EXPECT_EQ(v.toParameterString(0x8, false), "limit=18446744073709551615");
  EXPECT_EQ(v.toParameterString(0x10000, false), "wide=7");
}

TEST(VariablesParameters, SetFromParametersStopsAtTheFirstFailure) {
  Variables v(editPrototype());
  // edit, unknown and -option match no item and are passed over without an error. The \s before -1
  // is unescaped to a space, which an unsigned item trims.
  ParameterParser ok = parsed("edit unknown=1 name=x\\sy limit=\\s-1 -option");
  EXPECT_EQ(v.setFromParameters(ok, 0xffff), ERROR_ok);
  EXPECT_EQ(v.getVariableAsString(kName), "x y");
  EXPECT_EQ(v.getVariableAsUInt64(kLimit), UINT64_MAX);

  // An item without a mask bit: 1538 after applying what came before.
  Variables scratch(editPrototype());
  ParameterParser masked = parsed("name=first flag=1 limit=5");
  // The mask is 0x9. name (0x3) shares bit 0 and is applied; flag (0x2) shares none and ends the
  // call, so limit stays untouched although its own flags would match.
  EXPECT_EQ(scratch.setFromParameters(masked, 0x8 | 0x1), ERROR_invalid_parameter);
  EXPECT_EQ(scratch.getVariableAsString(kName), "first");
  EXPECT_FALSE(scratch.getVariableAsBool(kFlag));
  EXPECT_FALSE(scratch.isVariableChanged(kLimit));

  ParameterParser hidden = parsed("hidden=leak");
  EXPECT_EQ(scratch.setFromParameters(hidden, 0xffff), ERROR_invalid_parameter);
  EXPECT_EQ(scratch.getVariableAsString(kHidden), "secret");

  // A bare name is an empty value: false for a bool, a failure for a number.
  ParameterParser bare = parsed("flag name limit");
  Variables empty(editPrototype());
  // Starts as true so that the false read below proves the bare flag was applied before limit
  // failed.
  empty.setVariableAsBool(kFlag, true);
  EXPECT_EQ(empty.setFromParameters(bare, 0xffff), ERROR_convert_error);
  EXPECT_FALSE(empty.getVariableAsBool(kFlag));
  EXPECT_EQ(empty.getVariableAsString(kName), "");
}

TEST(VariablesParameters, ChangedTextAndApplyingChanges) {
  Variables live(editPrototype());
  EXPECT_EQ(live.setVariableAsString(kName, "old"), ERROR_ok);
  Variables edited(live);
  EXPECT_EQ(getChangedVariablesString(live, edited, 0xffff), "");  // marked but equal
  EXPECT_EQ(edited.setVariableAsString(kName, "new name"), ERROR_ok);
  EXPECT_EQ(edited.setVariableAsString(kGain, "0.5"), ERROR_ok);
  edited.setVariableAsBool(kFlag, false);  // set back to its value: not written
  edited.setVariableAsInt(kWide, 3);
  EXPECT_EQ(getChangedVariablesString(live, edited, 0xffff), "name=new\\sname gain=0.5000");
  EXPECT_EQ(getChangedVariablesString(live, edited, 0x2), "name=new\\sname");

  live.applyChanges(edited);
  EXPECT_EQ(live.getVariableAsString(kName), "new name");
  EXPECT_EQ(live.getVariableAsDouble(kGain), 0.5);
  EXPECT_EQ(live.getVariableAsInt(kWide), 0);  // no low flag bit: ignored

  // The other commit path: the changed items as text, applied to a live set.
  Variables other(editPrototype());
  EXPECT_EQ(other.setFromParameterString(edited.toParameterString(0xffff, true)), ERROR_ok);
  EXPECT_EQ(other.getVariableAsString(kName), "new name");
  EXPECT_EQ(other.getVariableAsString(kGain), "0.5000");
  EXPECT_EQ(other.setFromParameterString(""), ERROR_ok);
}

TEST(VariablesParameters, PropertyTableMasks) {
  Variables connection(connectionPropertyPrototype());
  ParameterParser address = parsed("setconnectioninfo connection_ping=12.5 connection_client_ip=1.2.3.4");
  // The ping comes first and is stored; the address has no bit in 0xA and ends the call with the
  // error.
  EXPECT_EQ(connection.setFromParameters(address, 0xA), ERROR_invalid_parameter);
  EXPECT_EQ(connection.getVariableAsDouble(connection_prop::connection_ping), 12.5);
  EXPECT_FALSE(connection.isVariableChanged(connection_prop::connection_client_ip));

  // A placeholder is never accepted, whatever the mask.
  Variables server(virtualServerPropertyPrototype());
  for (const char* line : {"1=5", "=5"}) {
    ParameterParser placeholder = parsed(line);
    EXPECT_EQ(server.setFromParameters(placeholder, 0xffff), ERROR_invalid_parameter) << line;
  }

  Variables channel(channelPropertyPrototype());
  channel.setTextVariable(channel_prop::channel_password, "stored form");
  const std::string list = channel.toParameterString(0x2, false);
  EXPECT_EQ(list.find("channel_password"), std::string::npos);
  EXPECT_EQ(list.find("channel_description"), std::string::npos);
  // 37 characters cover two whole names and the start of a third, bare because their values are
  // empty.
  EXPECT_EQ(list.substr(0, 37), "channel_name channel_topic channel_co");
}

}  // namespace
