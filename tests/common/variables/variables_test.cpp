/*
 * Pins down the typed storage behind Variables: how each getter and setter converts between item
 * types, what a failed conversion leaves behind, how text blocks grow, and how changed marks
 * travel through copies, moves, resets and applied changes. Nearly all tests build fresh sets from
 * one static table, since sets can exchange contents when they refer to the same table object. The
 * conversion tests store a value through one method and read it through another, so a wrong result
 * may come from either side. The last tests cover lookup in the table itself and misuse that ends
 * the process.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "common/ids/error_codes.h"
#include "common/variables/variables.h"
#include "support/stderr_sink.h"

namespace {

// One item of each type; slot 1 is left unregistered.
enum : uint64_t { kInt = 0, kHole = 1, kUInt = 2, kUInt64 = 3, kText = 4, kBool = 5, kDouble = 6 };

// The table lives in one static object because moveFrom compares the addresses of the two tables,
// so sets built from separate tables could not be moved into each other.
const VariablesPrototype& testPrototype() {
  static const VariablesPrototype prototype = [] {
    VariablesPrototype table;
    // The size counts slots, not items: the highest index is 6, so seven slots are needed for six
    // items, and slot 1 stays without a type.
    table.reserve(7)
        .addInt("i", kInt, 0x1, 0)
        .addUInt("u", kUInt, 0x2, 0)
        .addUInt64("u64", kUInt64, 0x3, 0)
        .addString("s", kText, 0x8, "")
        .addBool("b", kBool, 0x10000, false)
        .addDouble("d", kDouble, 0x1, 0.0);
    return VariablesPrototype::moveConstruct(table);
  }();
  return prototype;
}

constexpr uint64_t kAllOnes = std::numeric_limits<uint64_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Variables, GettersConvertBetweenTypes) {
  Variables v(testPrototype());
  v.setVariableAsInt(kInt, -1);
  EXPECT_EQ(v.getVariableAsUInt64(kInt), kAllOnes);  // sign-extended
  // The 32 bits of -1 are kept and read as unsigned, which gives 2^32 - 1.
  EXPECT_EQ(v.getVariableAsUInt(kInt), 4294967295u);
  EXPECT_EQ(v.getVariableAsString(kInt), "-1");
  EXPECT_TRUE(v.getVariableAsBool(kInt));
  EXPECT_EQ(v.getVariableAsDouble(kInt), -1.0);

  v.setVariableAsUInt64(kUInt64, 4294967296ull);
  EXPECT_EQ(v.getVariableAsInt(kUInt64), 0);  // only the low 32 bits
  EXPECT_EQ(v.getVariableAsUInt(kUInt64), 0u);
  // The bool getter looks at the whole 64-bit value: 2^32 is true although both 32-bit getters
  // return 0 for it.
  EXPECT_TRUE(v.getVariableAsBool(kUInt64));

  v.setVariableAsUInt(kUInt, 4294967295u);
  EXPECT_EQ(v.getVariableAsInt(kUInt), -1);
  EXPECT_EQ(v.getVariableAsUInt64(kUInt), 4294967295ull);  // zero-extended

  v.setVariableAsBool(kBool, true);
  EXPECT_EQ(v.getVariableAsString(kBool), "1");
  EXPECT_EQ(v.getVariableAsDouble(kBool), 1.0);
}

// One double and what each getter must return for it. A null asString means that the text form is
// not compared.
struct DoubleCase {
  double value;
  int32_t asInt;
  uint32_t asUInt;
  uint64_t asUInt64;
  bool asBool;
  const char* asString;
};

TEST(Variables, DoubleGetterCells) {
  // Fractions are cut toward zero, so 0.5 and -0.5 give 0 and count as false. A value outside the
  // int range, or NaN, gives the lowest int: 3e9 is above 2147483647. 2^64 and NaN give 2^63 as a
  // 64-bit number. In each row the bool agrees with whether the 64-bit result is nonzero. The text
  // of 1e19 shows 9999999980506447872 because printing goes through single precision, while the
  // 64-bit getter returns 1e19 exactly.
  const DoubleCase cases[] = {
      {-1.0, -1, 4294967295u, kAllOnes, true, "-1.0000"},
      {0.5, 0, 0, 0, false, "0.5000"},
      {-0.5, 0, 0, 0, false, "-0.5000"},
      {0.1, 0, 0, 0, false, "0.1000"},
      {3e9, std::numeric_limits<int32_t>::min(), 3000000000u, 3000000000ull, true, "3000000000.0000"},
      {1e19, std::numeric_limits<int32_t>::min(), 0, 10000000000000000000ull, true, "9999999980506447872.0000"},
      {18446744073709551616.0, std::numeric_limits<int32_t>::min(), 0, uint64_t{1} << 63, true,
       "18446744073709551616.0000"},
      {kNaN, std::numeric_limits<int32_t>::min(), 0, uint64_t{1} << 63, true, nullptr},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE(c.value);
    Variables v(testPrototype());
    v.setVariableAsDouble(kDouble, c.value);
    EXPECT_EQ(v.getVariableAsInt(kDouble), c.asInt);
    EXPECT_EQ(v.getVariableAsUInt(kDouble), c.asUInt);
    EXPECT_EQ(v.getVariableAsUInt64(kDouble), c.asUInt64);
    EXPECT_EQ(v.getVariableAsBool(kDouble), c.asBool);
    if (c.asString != nullptr) {
      EXPECT_EQ(v.getVariableAsString(kDouble), c.asString);
    }
  }
}

TEST(Variables, TextGetters) {
  Variables v(testPrototype());
  // Only the exact text "0" is false.
  for (const char* text : {"", "false", "00", " 0"}) {
    v.setTextVariable(kText, text);
    EXPECT_TRUE(v.getVariableAsBool(kText)) << '"' << text << '"';
  }
  v.setTextVariable(kText, "0");
  EXPECT_FALSE(v.getVariableAsBool(kText));

  v.setTextVariable(kText, "12.5abc");
  // The leading number is taken and the rest of the text is ignored.
  EXPECT_EQ(v.getVariableAsDouble(kText), 12.5);
  v.setTextVariable(kText, "0.1");
  // Text becomes a float first and is then widened, so the result is the double nearest to nothing
  // but 0.1f, not 0.1 itself.
  EXPECT_EQ(v.getVariableAsDouble(kText), static_cast<double>(0.1f));

  v.setTextVariable(kText, "abc");
  uint32_t error = 0;
  // With an error pointer a bad text is reported through it and 0 is returned. Without one the
  // same failure ends the process, as the death test shows.
  EXPECT_EQ(v.getVariableAsUInt64(kText, &error), 0u);
  EXPECT_EQ(error, ERROR_convert_error);
  v.setTextVariable(kText, "18446744073709551615");
  // Cleared by hand so that the code left by the failed call cannot be mistaken for the result of
  // the next one.
  error = 0;
  EXPECT_EQ(v.getVariableAsUInt64(kText, &error), kAllOnes);
  EXPECT_EQ(error, 0u);

  std::string scratch = "untouched";
  EXPECT_EQ(v.getVariableAsStringView(kText, scratch), "18446744073709551615");
  EXPECT_EQ(scratch, "untouched");  // text items are viewed in place
  // An item that is not a text has no characters to point at, so its digits may go into scratch. A
  // returned view is therefore good just until scratch or the item changes.
  EXPECT_EQ(v.getVariableAsStringView(kBool, scratch), "0");
  EXPECT_EQ(v.getVariableAsStringView(kUInt, scratch), "0");
  EXPECT_EQ(scratch, "0");
}

// One text given to one item, with the result code and the text form of the value held afterwards,
// also when the conversion fails.
struct TextCase {
  uint64_t index;
  const char* text;
  uint32_t result;
  const char* readBack;
};

TEST(Variables, SetVariableAsString) {
  // Unsigned items trim spaces and take -1 as their highest value, but refuse -2 and a plus sign.
  // 18446744073709551616 is 2^64, one above the 64-bit maximum, and 2147483648 is one above the
  // int maximum. A double needs a number at the very start but ignores what follows it. An empty
  // text is an error for a number, yet means false for a bool.
  const TextCase cases[] = {
      {kUInt64, " -1 ", ERROR_ok, "18446744073709551615"},
      {kUInt64, "-2", ERROR_convert_error, "0"},
      {kUInt64, "18446744073709551616", ERROR_convert_error, "0"},
      {kUInt64, "007", ERROR_ok, "7"},
      {kUInt, " 5", ERROR_ok, "5"},
      {kUInt, "  -1", ERROR_ok, "4294967295"},
      {kUInt, "+5", ERROR_convert_error, "0"},
      {kInt, " 5", ERROR_convert_error, "0"},  // signed items are not trimmed
      {kInt, "-1", ERROR_ok, "-1"},
      {kInt, "-2147483648", ERROR_ok, "-2147483648"},
      {kInt, "2147483648", ERROR_convert_error, "0"},
      {kInt, "", ERROR_convert_error, "0"},
      {kBool, "1", ERROR_ok, "1"},
      {kBool, "", ERROR_ok, "0"},
      {kDouble, "", ERROR_convert_error, "0.0000"},
      {kDouble, " 1", ERROR_convert_error, "0.0000"},
      {kDouble, "3.5abc", ERROR_ok, "3.5000"},
      {kDouble, "-0.25", ERROR_ok, "-0.2500"},
      {kText, " any text ", ERROR_ok, " any text "},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(std::string("index ") + std::to_string(c.index) + " text '" + c.text + "'");
    Variables v(testPrototype());
    // Starting from 1 tells a stored 0 apart from an item that was left alone.
    v.setVariableAsInt(c.index, 1);  // the failed conversions store 0
    EXPECT_EQ(v.setVariableAsString(c.index, c.text), c.result);
    EXPECT_EQ(v.getVariableAsString(c.index), c.readBack);
    EXPECT_TRUE(v.isVariableChanged(c.index));
  }
}

TEST(Variables, RejectedBoolTextKeepsValueButMarksChanged) {
  Variables v(testPrototype());
  v.setVariableAsBool(kBool, true);
  Variables fresh(testPrototype());
  // Two starting values show that a refused text keeps the old value instead of storing a fixed
  // one. The fresh set had no mark before, so its mark must come from the refused calls.
  for (Variables* set : {&v, &fresh}) {
    const bool before = set->getVariableAsBool(kBool);
    for (const char* text : {"2", "true", " 1"}) {
      EXPECT_EQ(set->setVariableAsString(kBool, text), ERROR_convert_error) << text;
      EXPECT_EQ(set->getVariableAsBool(kBool), before);
    }
    EXPECT_TRUE(set->isVariableChanged(kBool));
  }
}

TEST(Variables, DoublesGoThroughSinglePrecision) {
  Variables v(testPrototype());
  EXPECT_EQ(v.setVariableAsString(kDouble, "0.1"), ERROR_ok);
  EXPECT_EQ(v.getVariableAsDouble(kDouble), static_cast<double>(0.1f));
  EXPECT_NE(v.getVariableAsDouble(kDouble), 0.1);
  // The result is infinity, yet the call still reports ERROR_ok: overflow is not treated as a
  // failed conversion.
  EXPECT_EQ(v.setVariableAsString(kDouble, "1e40"), ERROR_ok);  // beyond float range
  EXPECT_TRUE(std::isinf(v.getVariableAsDouble(kDouble)));
  EXPECT_EQ(v.setVariableAsString(kDouble, "nan"), ERROR_ok);
  EXPECT_TRUE(std::isnan(v.getVariableAsDouble(kDouble)));

  // The setter keeps full precision; only the text form is rounded.
  v.setVariableAsDouble(kDouble, 0.1);
  EXPECT_EQ(v.getVariableAsDouble(kDouble), 0.1);
  v.setVariableAsDouble(kText, 16777217.0);  // not a float: rounds to 2^24
  EXPECT_EQ(v.getVariableAsString(kText), "16777216.0000");
}

// One typed setter call on one item, with the text form of what the item then holds.
struct SetterCase {
  const char* what;
  uint64_t index;
  // A plain function pointer is enough because the lambdas capture nothing; the set and the index
  // arrive as arguments.
  void (*set)(Variables&, uint64_t);
  const char* readBack;
};

TEST(Variables, SettersConvertToTheItemType) {
  // The value is converted to the item's type when it is stored. 4294967301 is 2^32 + 5, so an int
  // keeps the low 32 bits, 5. 3e9 does not fit an int and becomes the lowest one. 4294967295 is
  // exact as a double, but its text passes through a float, whose nearest value is 4294967296.
  const SetterCase cases[] = {
      {"-1.0 into uint64", kUInt64, [](Variables& v, uint64_t i) { v.setVariableAsDouble(i, -1.0); },
       "18446744073709551615"},
      {"3e9 into int", kInt, [](Variables& v, uint64_t i) { v.setVariableAsDouble(i, 3e9); }, "-2147483648"},
      {"-1.0 into uint", kUInt, [](Variables& v, uint64_t i) { v.setVariableAsDouble(i, -1.0); }, "4294967295"},
      {"NaN into bool", kBool, [](Variables& v, uint64_t i) { v.setVariableAsDouble(i, kNaN); }, "1"},
      {"0.1 into text", kText, [](Variables& v, uint64_t i) { v.setVariableAsDouble(i, 0.1); }, "0.1000"},
      {"-1 into uint64", kUInt64, [](Variables& v, uint64_t i) { v.setVariableAsInt(i, -1); }, "18446744073709551615"},
      {"2^32+5 into int", kInt, [](Variables& v, uint64_t i) { v.setVariableAsUInt64(i, 4294967301ull); }, "5"},
      {"uint max into double", kDouble, [](Variables& v, uint64_t i) { v.setVariableAsUInt(i, 4294967295u); },
       "4294967296.0000"},
      {"true into text", kText, [](Variables& v, uint64_t i) { v.setVariableAsBool(i, true); }, "1"},
      {"-7 into text", kText, [](Variables& v, uint64_t i) { v.setVariableAsInt(i, -7); }, "-7"},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.what);
    Variables v(testPrototype());
    c.set(v, c.index);
    EXPECT_EQ(v.getVariableAsString(c.index), c.readBack);
  }
}

TEST(Variables, TextBlocksFitTheirTextAndNeverShrink) {
  Variables v(testPrototype());
  EXPECT_EQ(v.stringCapacity(kText), 0u);  // the empty default holds no block
  v.setTextVariable(kText, "");
  EXPECT_EQ(v.stringCapacity(kText), 0u);  // nor does a stored empty text
  // The 16-byte header and the text, rounded up to 16 bytes.
  v.setTextVariable(kText, std::string(16, 'a'));
  // 16 + 16 = 32 needs no rounding and leaves no byte for a terminator, so the length has to be
  // kept apart from the characters.
  EXPECT_EQ(v.stringCapacity(kText), 32u);
  v.setTextVariable(kText, std::string(17, 'b'));
  // 16 + 17 = 33, rounded up to 48.
  EXPECT_EQ(v.stringCapacity(kText), 48u);
  v.setTextVariable(kText, std::string(32, 'c'));  // fits the block it has
  EXPECT_EQ(v.stringCapacity(kText), 48u);
  v.setTextVariable(kText, "short");
  EXPECT_EQ(v.stringCapacity(kText), 48u);
  EXPECT_EQ(v.getVariableAsString(kText), "short");
  v.setTextVariable(kText, "");
  EXPECT_EQ(v.getVariableAsString(kText), "");
  EXPECT_EQ(v.stringCapacity(kText), 0u);  // an emptied text gives its block back
  // A copy holds blocks that fit its own texts.
  v.setTextVariable(kText, "copied");
  const Variables copy(v);
  // 16 + 6 = 22, rounded up to 32.
  EXPECT_EQ(copy.stringCapacity(kText), 32u);
  EXPECT_EQ(copy.getVariableAsString(kText), "copied");

  // A text taken from the item itself survives the block being replaced.
  v.setTextVariable(kText, std::string(200, 'c'));
  std::string scratch;
  const std::string_view own = v.getVariableAsStringView(kText, scratch);
  // The argument points into the block that this call writes to, so the old block may not be freed
  // or overwritten before its characters have been taken over.
  v.setTextVariable(kText, own);
  EXPECT_EQ(v.getVariableAsString(kText), std::string(200, 'c'));
}

TEST(Variables, ChangedMarksAndCopies) {
  Variables v(testPrototype());
  for (uint64_t i : {kInt, kUInt, kUInt64, kText, kBool, kDouble}) EXPECT_FALSE(v.isVariableChanged(i));
  v.setTextVariable(kText, "value");
  // A failed conversion still marks the item, which the copy below must carry over.
  EXPECT_EQ(v.setVariableAsString(kInt, "x"), ERROR_convert_error);

  Variables copy(v);
  EXPECT_TRUE(copy.isVariableChanged(kText));
  EXPECT_TRUE(copy.isVariableChanged(kInt));
  EXPECT_FALSE(copy.isVariableChanged(kUInt));
  copy.setTextVariable(kText, "other");
  EXPECT_EQ(v.getVariableAsString(kText), "value");  // deep copy

  Variables target(testPrototype());
  // Contents and marks change hands and the source is left with no items. Both sets must refer to
  // the same table.
  target.moveFrom(copy);
  EXPECT_EQ(target.getVariableAsString(kText), "other");
  EXPECT_TRUE(target.isVariableChanged(kText));
  EXPECT_EQ(copy.itemCount(), 0u);
  target.moveFrom(target);  // moving into itself keeps everything
  EXPECT_EQ(target.getVariableAsString(kText), "other");
  target.applyChanges(copy);  // a moved-from update holds nothing to apply
  EXPECT_EQ(target.getVariableAsString(kText), "other");
}

// Sets of real tables pass 64 items: each item keeps its own mark, through
// copies, resets and applied changes.
TEST(Variables, ChangedMarksOfLargeSetsStayApart) {
  static const VariablesPrototype wide = [] {
    VariablesPrototype table;
    table.reserve(130);
    // Each default equals its index, so a value read from the wrong slot shows up. The shared name
    // does no harm because the items are reached by index.
    for (uint64_t i = 0; i < 130; ++i) table.addUInt("n", i, 0x1, static_cast<uint32_t>(i));
    return VariablesPrototype::moveConstruct(table);
  }();
  // Chosen around the multiples of 64: 0 and 63 are the ends of the first 64 items, 64 and 127 the
  // ends of the next, and 129 is the last item of the short rest.
  const std::vector<uint64_t> marked{0, 63, 64, 127, 129};
  Variables v(wide);
  for (uint64_t i : marked) v.setVariableAsUInt(i, 1000);
  Variables copy(v);
  for (uint64_t i = 0; i < 130; ++i) {
    const bool expected = std::find(marked.begin(), marked.end(), i) != marked.end();
    EXPECT_EQ(copy.isVariableChanged(i), expected) << i;
  }
  // A reset restores the value and drops the mark. 63 and 127 are checked afterwards because they
  // lie on either side of the same boundaries.
  copy.resetVariable(64);
  EXPECT_FALSE(copy.isVariableChanged(64));
  EXPECT_EQ(copy.getVariableAsUInt(64), 64u);  // the table's default again
  EXPECT_TRUE(copy.isVariableChanged(63));
  EXPECT_TRUE(copy.isVariableChanged(127));

  Variables target(wide);
  target.applyChanges(copy);
  EXPECT_EQ(target.getVariableAsUInt(129), 1000u);
  EXPECT_EQ(target.getVariableAsUInt(64), 64u);  // reset: no longer a change
  EXPECT_FALSE(target.isVariableChanged(64));
  EXPECT_FALSE(target.isVariableChanged(65));
  // Applied changes are marked in the target too: five marks less the reset 64 leave 0, 63, 127
  // and 129.
  EXPECT_EQ(target.toParameterString(0x1, true), "n=1000 n=1000 n=1000 n=1000");
}

TEST(VariablesPrototype, LookupAndFlagSelection) {
  const VariablesPrototype& p = testPrototype();
  // The result is signed so that -1 can mean not found. Case matters, and an empty name does not
  // find the hole although getName returns an empty text for it.
  EXPECT_EQ(p.findIndex("u64"), static_cast<int64_t>(kUInt64));
  EXPECT_EQ(p.findIndex("U64"), -1);
  EXPECT_EQ(p.findIndex(""), -1);
  EXPECT_EQ(p.getName(kDouble), "d");
  EXPECT_EQ(p.getName(kHole), "");
  EXPECT_EQ(p.getName(99), "");
  // Here an item needs all bits of the mask: for 0x3 neither i (0x1) nor u (0x2) is enough.
  // toParameterString differs, as one shared bit selects an item there.
  EXPECT_EQ(p.getIndicesWithFlags(0x1), (std::vector<uint64_t>{kInt, kUInt64, kDouble}));
  EXPECT_EQ(p.getIndicesWithFlags(0x3), (std::vector<uint64_t>{kUInt64}));

  VariablesPrototype moved;
  moved.reserve(2).addInt("x", 0, 0, 1).addInt("x", 1, 0, 2);  // a name re-registered moves
  EXPECT_EQ(moved.findIndex("x"), 1);
  // The name lookup moves along with the slots. Both slots are still there, although the name x
  // leads just to the second.
  VariablesPrototype taken = VariablesPrototype::moveConstruct(moved);
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.findIndex("x"), -1);
}

// Misuse ends the process with exit code 1 after the CRITICAL line.
TEST(VariablesDeathTest, MisuseIsCritical) {
  Variables v(testPrototype());
  v.setTextVariable(kText, "abc");
  // EXPECT_EXIT runs its statement in a child process and matches the pattern against that
  // process's stderr, so the sink is created inside the call. What the child does to v is not seen
  // here, and v keeps its text abc for the later checks.
  auto run = [&](auto call) {
    StderrSink sink;
    call();
  };
  // Slots run from 0 to 6, so 7 is the first index past the end.
  EXPECT_EXIT(run([&] { v.getVariableAsInt(7); }), testing::ExitedWithCode(1),
              "checkItemIndexValid\\(\\) on unregistered variable \\| Index:7");
  EXPECT_EXIT(run([&] { v.setVariableAsString(18446744073709551615ull, "1").ignore(); }), testing::ExitedWithCode(1),
              "checkItemIndexValid\\(\\) on unregistered variable \\| Index:18446744073709551615");
  // The hole is within range and passes the index check; it is refused because no type was
  // registered there.
  EXPECT_EXIT(run([&] { v.getVariableAsDouble(kHole); }), testing::ExitedWithCode(1),
              "getVariableAsDouble\\(\\) on uninitialized variable \\| Index:1");
  EXPECT_EXIT(run([&] { v.getVariableAsInt(kText); }), testing::ExitedWithCode(1),
              "Could not convert string to int: \"abc\"");
  // A text for an item of another type would need converting, which can fail.
  EXPECT_EXIT(run([&] { v.setTextVariable(kInt, "1"); }), testing::ExitedWithCode(1),
              "setTextVariable\\(\\) on an item that is not a text \\| Index:0");
  // A slot can be registered once: b is given slot 0, which a already holds.
  EXPECT_EXIT(run([&] {
                VariablesPrototype p;
                p.reserve(1).addInt("a", 0, 0, 0).addBool("b", 0, 0, false);
              }),
              testing::ExitedWithCode(1), "m_DefaultVariables\\[aIndex\\].type == vt_none");
  // The table must be the same object. Having an item with the same name and type in the same slot
  // is not enough.
  EXPECT_EXIT(run([&] {
                VariablesPrototype other;
                other.reserve(1).addInt("i", 0, 0, 0);
                Variables foreign(other);
                v.moveFrom(foreign);
              }),
              testing::ExitedWithCode(1), "&other.m_Prototype == &this->m_Prototype");
}

}  // namespace
