/*
 * Holds one value and one changed bit per prototype slot, and converts between the type a slot
 * stores and the type a caller asks for. Types, flags and defaults are read through the prototype
 * reference on each access, so the prototype must outlive the sets built on it. Getters and
 * setters first pass through itemForGet or itemForSet, which check index and type and, for
 * setters, mark the slot; the caller then switches on the type. Text slots own a heap block each,
 * so building, copying, resetting, moving and applying sets all take care that no two sets share
 * one.
 */
#include "common/variables/variables.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/ids/error_codes.h"
#include "common/text/custom_string_helpers.h"
#include "common/text/number_conversions.h"
#include "common/variables/value_conversions.h"
#include "log/log.h"

using namespace variables;

namespace {
constexpr const char* kChannel = "Variables";

// The number is appended directly, so callers end their text with "Index:", giving for example
// "... | Index:7".
[[noreturn]] void misuse(std::string_view text, uint64_t index) {
  logMessage(std::string(text) + std::to_string(index), LOG_CRITICAL, kChannel, 0);
  _Exit(1);  // not reached: a CRITICAL line ends the process
}

[[noreturn]] void invalidType() {
  logMessage("Invalid VariableType", LOG_CRITICAL, kChannel, 0);
  _Exit(1);
}

// Getters call this when a stored text fails to parse. Because it never returns, the dereference
// of the parsed result after it is reached only with a value present.
[[noreturn]] void unconvertible(const char* what, std::string_view text) {
  std::string message = "Could not convert string to ";
  message.append(what).append(": \"").append(text).append("\"");
  logMessage(message, LOG_CRITICAL, kChannel, 0);
  _Exit(1);
}

std::string uninitialized(const char* accessor) {
  return std::string(accessor) + "() on uninitialized variable | Index:";
}

std::string_view stringOf(const VariableValue& value) { return variableStringView(value.s); }

// Rounds up to whole 64-bit words: 0 items need 0 words, 64 need 1, and 65 give 128 / 64 = 2.
size_t changedWords(size_t items) { return (items + 63) / 64; }
}  // namespace

// The value copy takes over the text pointers of the prototype's defaults. duplicateTexts must
// follow at once, or freeItems would later release blocks that belong to the prototype.
Variables::Variables(const VariablesPrototype& prototype)
    : m_Prototype(prototype), m_Changed(changedWords(prototype.size()), 0) {
  m_Values.reserve(prototype.size());
  for (const VariableItem& item : prototype.defaults()) m_Values.push_back(item.value);
  duplicateTexts();
}

// Changed marks are copied along with the values. Until duplicateTexts has run, both sets point at
// the same text blocks, which both destructors would free.
Variables::Variables(const Variables& other)
    : m_Prototype(other.m_Prototype), m_Values(other.m_Values), m_Changed(other.m_Changed) {
  duplicateTexts();
}

Variables::~Variables() { freeItems(); }

// Reads the text through the borrowed pointer and then overwrites that pointer with a new block.
// The old block is not freed, since it still belongs to the source; calling this on a set that
// already owns its texts would leak them.
void Variables::duplicateTexts() {
  for (uint64_t i = 0; i < m_Values.size(); ++i)
    if (typeOf(i) == vt_string) m_Values[i].s = newVariableString(stringOf(m_Values[i]));
}

// The types come from the prototype, so it must still exist when a set is destroyed. Clearing the
// vectors lets this run again on the same set, as happens when the destructor follows moveFrom,
// without a second free.
void Variables::freeItems() {
  for (uint64_t i = 0; i < m_Values.size(); ++i)
    if (typeOf(i) == vt_string) freeVariableString(m_Values[i].s);
  m_Values.clear();
  m_Changed.clear();
}

// Does no range check, so callers validate the index first. Index 70 lands in word 1, bit 6.
void Variables::setChanged(uint64_t index, bool changed) {
  // The one must be 64 bits wide: shifting a plain int by up to 63 would be undefined.
  const uint64_t bit = uint64_t{1} << (index % 64);
  if (changed) {
    m_Changed[index / 64] |= bit;
  } else {
    m_Changed[index / 64] &= ~bit;
  }
}

// Ends the process on a bad index or a slot of type vt_none.
void Variables::resetVariable(uint64_t index) {
  checkIsValidItem(index);
  VariableValue& target = m_Values[index];
  if (typeOf(index) == vt_string) {
    // The current block is released before the pointer is replaced. The default is copied into a
    // new block, since taking over its pointer would leave the prototype and this set owning the
    // same text.
    freeVariableString(target.s);
    target.s = newVariableString(stringOf(m_Prototype.defaults()[index].value));
  } else {
    target = m_Prototype.defaults()[index].value;
  }
  setChanged(index, false);
}

void Variables::moveFrom(Variables& other) {
  // Types are looked up by index in the prototype, so values taken from a set with another
  // prototype would be read, and freed, under the wrong type. The same object is required, not
  // just equal contents.
  KL3_ASSERT(&other.m_Prototype == &this->m_Prototype, kChannel, "");
  // Without this return, a move onto itself would free the very items it is about to take.
  if (&other == this) return;
  freeItems();
  m_Values = std::move(other.m_Values);
  m_Changed = std::move(other.m_Changed);
  // A moved-from vector has no guaranteed content in general, so both are emptied explicitly. The
  // other set then rejects every index and frees nothing when destroyed.
  other.m_Values.clear();
  other.m_Changed.clear();
}

// The limit is the number of values held, not the prototype's size, so an emptied set refuses
// index 0 too. The unchecked helpers typeOf, changedAt and setChanged rely on a check like this
// having run.
void Variables::checkItemIndexValid(uint64_t index) const {
  if (index >= m_Values.size()) misuse("checkItemIndexValid() on unregistered variable | Index:", index);
}

void Variables::checkIsValidItem(uint64_t index) const {
  checkItemIndexValid(index);
  if (typeOf(index) == vt_none) misuse("checkIsValidItem() on uninitialized variable | Index:", index);
}

// The result refers into m_Values, so it must not be kept across anything that empties or replaces
// the items.
Variables::ConstSlot Variables::itemForGet(uint64_t index, const char* accessor) const {
  checkItemIndexValid(index);
  const ConstSlot item{m_Values[index], typeOf(index)};
  if (item.type == vt_none) misuse(uninitialized(accessor), index);
  // With vt_none and everything above vt_double refused here, the getters can let their default
  // branch handle doubles.
  if (item.type > vt_double) invalidType();
  return item;
}

// The mark is set before any conversion and without comparing values, so storing an equal value,
// or a text that fails to convert, still counts as a change.
Variables::Slot Variables::itemForSet(uint64_t index, const char* accessor) {
  checkItemIndexValid(index);
  // Must come after the index check, because it writes to m_Changed unchecked.
  setChanged(index, true);
  const Slot item{m_Values[index], typeOf(index)};
  if (item.type == vt_none) misuse(uninitialized(accessor), index);
  if (item.type > vt_double) invalidType();
  return item;
}

// Items of other types and text items without a block give 0, but a bad index still ends the
// process.
uint64_t Variables::stringCapacity(uint64_t index) const {
  const ConstSlot item = itemForGet(index, "getVariableAsString");
  return item.type == vt_string && item.value.s != nullptr ? item.value.s->capacity : 0;
}

// ---- getters -------------------------------------------------------------

int32_t Variables::getVariableAsInt(uint64_t index) const {
  const ConstSlot item = itemForGet(index, "getVariableAsInt");
  switch (item.type) {
    case vt_int:
      return item.value.i32;
    case vt_uint:
      return static_cast<int32_t>(item.value.u32);
    case vt_uint64:
      // Keeps the low 32 bits and reads them as signed: 4294967301 gives 5, and
      // 18446744073709551615 gives -1.
      return static_cast<int32_t>(static_cast<uint32_t>(item.value.u64));
    case vt_string: {
      auto parsed = parseInt32(stringOf(item.value));
      if (!parsed) unconvertible("int", stringOf(item.value));
      return *parsed;
    }
    case vt_bool:
      return item.value.b ? 1 : 0;
    default:
      return doubleToInt32(item.value.d);
  }
}

uint32_t Variables::getVariableAsUInt(uint64_t index) const {
  const ConstSlot item = itemForGet(index, "getVariableAsUInt");
  switch (item.type) {
    case vt_int:
    case vt_uint:
      // Signed items are read through u32, which relies on i32 and u32 sharing their bits: a
      // stored -1 comes out as 4294967295.
      return item.value.u32;
    case vt_uint64:
      return static_cast<uint32_t>(item.value.u64);
    case vt_string: {
      auto parsed = parseUInt32(stringOf(item.value));
      if (!parsed) unconvertible("unsigned int", stringOf(item.value));
      return *parsed;
    }
    case vt_bool:
      return item.value.b ? 1 : 0;
    default:
      // Goes through a signed 64-bit value and then keeps the low 32 bits, so where doubleToInt64
      // yields -1 the result is 4294967295.
      return static_cast<uint32_t>(static_cast<uint64_t>(doubleToInt64(item.value.d)));
  }
}

uint64_t Variables::getVariableAsUInt64(uint64_t index, uint32_t* error) const {
  const ConstSlot item = itemForGet(index, "getVariableAsUInt64");
  switch (item.type) {
    case vt_int:
      // Widened with its sign, so -1 becomes 18446744073709551615, whereas an unsigned item
      // holding 4294967295 keeps that value.
      return static_cast<uint64_t>(static_cast<int64_t>(item.value.i32));
    case vt_uint:
      return item.value.u32;
    case vt_uint64:
      return item.value.u64;
    case vt_string: {
      auto parsed = parseUInt64(stringOf(item.value));
      if (parsed) return *parsed;
      // On success `error` is not written, so a caller that passes it must set it beforehand to
      // tell the outcomes apart.
      if (error == nullptr) unconvertible("uint64", stringOf(item.value));
      *error = ERROR_convert_error;
      return 0;
    }
    case vt_bool:
      return item.value.b ? 1 : 0;
    default:
      return doubleToUInt64(item.value.d);
  }
}

// Formatting has no failing case, so `error` is set to ERROR_ok whatever the item holds; misuse
// ends the process instead of being reported here.
std::string Variables::getVariableAsString(uint64_t index, uint32_t* error) const {
  if (error != nullptr) *error = ERROR_ok;
  std::string scratch;
  std::string_view view = getVariableAsStringView(index, scratch);
  // Equal pointers mean the text was formatted into scratch, which can be returned without another
  // copy. Otherwise the view points into the item's block or at a literal and must be copied to
  // outlive it.
  if (view.data() == scratch.data()) return scratch;
  return std::string(view);
}

std::string_view Variables::getVariableAsStringView(uint64_t index, std::string& scratch) const {
  const ConstSlot item = itemForGet(index, "getVariableAsString");
  switch (item.type) {
    case vt_int:
      scratch = strings::int32_to_string(item.value.i32);
      return scratch;
    case vt_uint:
      scratch = strings::uint32_to_string(item.value.u32);
      return scratch;
    case vt_uint64:
      scratch = strings::uint64_to_string(item.value.u64);
      return scratch;
    case vt_string:
      return stringOf(item.value);
    case vt_bool:
      // The literals live as long as the program, so scratch stays untouched for booleans.
      return item.value.b ? "1" : "0";
    default:
      scratch = doubleToText(item.value.d);
      return scratch;
  }
}

bool Variables::getVariableAsBool(uint64_t index) const {
  const ConstSlot item = itemForGet(index, "getVariableAsBool");
  switch (item.type) {
    case vt_int:
    case vt_uint:
      return item.value.u32 != 0;
    case vt_uint64:
      return item.value.u64 != 0;
    case vt_string:
      // Only the exact text "0" is false. An empty text, "00" and "false" are all true, unlike
      // setVariableAsString on a boolean item, where empty means false.
      return stringOf(item.value) != "0";
    case vt_bool:
      return item.value.b;
    default:
      // Judged after conversion to an integer, whereas setVariableAsDouble on a boolean item
      // compares the double itself with zero.
      return doubleToUInt64(item.value.d) != 0;
  }
}

double Variables::getVariableAsDouble(uint64_t index) const {
  const ConstSlot item = itemForGet(index, "getVariableAsDouble");
  switch (item.type) {
    case vt_int:
      return item.value.i32;
    case vt_uint:
      return item.value.u32;
    case vt_uint64:
      // Values above 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(item.value.u64);
    case vt_string: {
      auto parsed = parseLeadingFloat(stringOf(item.value));
      if (!parsed) unconvertible("double", stringOf(item.value));
      return *parsed;
    }
    case vt_bool:
      return item.value.b ? 1.0 : 0.0;
    default:
      return item.value.d;
  }
}

// ---- setters -------------------------------------------------------------

void Variables::setVariableAsInt(uint64_t index, int32_t v) {
  const Slot item = itemForSet(index, "setVariableAsInt");
  switch (item.type) {
    case vt_int:
      item.value.i32 = v;
      break;
    case vt_uint:
      item.value.u32 = static_cast<uint32_t>(v);
      break;
    case vt_uint64:
      // Sign-extended, so -1 fills all 64 bits; getVariableAsInt keeps the low 32 and returns -1
      // again.
      item.value.u64 = static_cast<uint64_t>(static_cast<int64_t>(v));
      break;
    case vt_string:
      storeVariableString(item.value.s, strings::int32_to_string(v));
      break;
    case vt_bool:
      item.value.b = v != 0;
      break;
    default:
      item.value.d = v;
      break;
  }
}

void Variables::setVariableAsUInt(uint64_t index, uint32_t v) {
  const Slot item = itemForSet(index, "setVariableAsUInt");
  switch (item.type) {
    case vt_int:
    case vt_uint:
      // Stores the bits unchanged in a signed item too: 4294967295 written here reads back as -1
      // through getVariableAsInt.
      item.value.u32 = v;
      break;
    case vt_uint64:
      // Widened with zeros, so 4294967295 stays that number, where setVariableAsInt with the same
      // bits would store 18446744073709551615.
      item.value.u64 = v;
      break;
    case vt_string:
      storeVariableString(item.value.s, strings::uint32_to_string(v));
      break;
    case vt_bool:
      item.value.b = v != 0;
      break;
    default:
      item.value.d = v;
      break;
  }
}

void Variables::setVariableAsUInt64(uint64_t index, uint64_t v) {
  const Slot item = itemForSet(index, "setVariableAsUInt64");
  switch (item.type) {
    case vt_int:
    case vt_uint:
      // The upper half is dropped, so 4294967296 stores 0 here, while a boolean item tests all 64
      // bits and becomes true.
      item.value.u32 = static_cast<uint32_t>(v);
      break;
    case vt_uint64:
      item.value.u64 = v;
      break;
    case vt_string:
      storeVariableString(item.value.s, strings::uint64_to_string(v));
      break;
    case vt_bool:
      item.value.b = v != 0;
      break;
    default:
      item.value.d = static_cast<double>(v);
      break;
  }
}

void Variables::setVariableAsBool(uint64_t index, bool v) {
  const Slot item = itemForSet(index, "setVariableAsBool");
  switch (item.type) {
    case vt_int:
    case vt_uint:
      item.value.u32 = v ? 1 : 0;
      break;
    case vt_uint64:
      item.value.u64 = v ? 1 : 0;
      break;
    case vt_string:
      // Uses the same "1" and "0" that the string getter gives for booleans, and getVariableAsBool
      // reads both back correctly.
      storeVariableString(item.value.s, v ? "1" : "0");
      break;
    case vt_bool:
      item.value.b = v;
      break;
    default:
      item.value.d = v ? 1.0 : 0.0;
      break;
  }
}

void Variables::setVariableAsDouble(uint64_t index, double v) {
  const Slot item = itemForSet(index, "setVariableAsDouble");
  switch (item.type) {
    case vt_int:
      item.value.i32 = doubleToInt32(v);
      break;
    case vt_uint:
      item.value.u32 = static_cast<uint32_t>(static_cast<uint64_t>(doubleToInt64(v)));
      break;
    case vt_uint64:
      item.value.u64 = doubleToUInt64(v);
      break;
    case vt_string:
      storeVariableString(item.value.s, doubleToText(v));
      break;
    case vt_bool:
      // No rounding takes place first, so 0.5 is true, while both 0.0 and -0.0 are false.
      item.value.b = v != 0.0;
      break;  // NaN compares unequal: true
    default:
      item.value.d = v;
      break;
  }
}

void Variables::setTextVariable(uint64_t index, std::string_view text) {
  const Slot item = itemForSet(index, "setTextVariable");
  if (item.type != vt_string) misuse("setTextVariable() on an item that is not a text | Index:", index);
  storeVariableString(item.value.s, text);
}

// A failed conversion stores 0 in a numeric item but leaves a boolean item at its old value. The
// changed mark is set in both cases, so callers must look at the result code and not at the mark.
ResultCode Variables::setVariableAsString(uint64_t index, std::string_view text) {
  const Slot item = itemForSet(index, "setVariableAsString");
  switch (item.type) {
    case vt_int: {
      auto parsed = parseInt32(text);
      item.value.i32 = parsed.value_or(0);
      return parsed ? ERROR_ok : ERROR_convert_error;
    }
    case vt_uint: {
      const std::string_view trimmed = trimView(text, " ");
      // Unsigned items accept "-1" as a way to write their largest value. Blanks are trimmed
      // first, so " -1 " works as well; other negative texts are left to parseUInt32.
      if (trimmed == "-1") {
        item.value.u32 = UINT32_MAX;
        return ERROR_ok;
      }
      auto parsed = parseUInt32(trimmed);
      item.value.u32 = parsed.value_or(0);
      return parsed ? ERROR_ok : ERROR_convert_error;
    }
    case vt_uint64: {
      const std::string_view trimmed = trimView(text, " ");
      if (trimmed == "-1") {
        item.value.u64 = UINT64_MAX;
        return ERROR_ok;
      }
      auto parsed = parseUInt64(trimmed);
      item.value.u64 = parsed.value_or(0);
      return parsed ? ERROR_ok : ERROR_convert_error;
    }
    case vt_string:
      storeVariableString(item.value.s, text);
      return ERROR_ok;
    case vt_bool:
      // The match is exact and untrimmed: " 1" and "true" are refused.
      if (text == "1") {
        item.value.b = true;
      } else if (text == "0" || text.empty()) {
        item.value.b = false;
      } else {
        return ERROR_convert_error;
      }
      return ERROR_ok;
    default: {
      auto parsed = parseLeadingFloat(text);
      item.value.d = parsed.value_or(0.0);
      return parsed ? ERROR_ok : ERROR_convert_error;
    }
  }
}

bool Variables::isVariableChanged(uint64_t index) const {
  // changedAt reads the bit vector unchecked, so the index has to be validated first.
  checkIsValidItem(index);
  return changedAt(index);
}

// ---- comparing and applying ----------------------------------------------

bool valuesDiffer(VariableType type, const VariableValue& a, const VariableValue& b) {
  switch (type) {
    case vt_none:
      return false;
    case vt_int:
    case vt_uint:
      // One comparison serves both signed and unsigned items, since equality depends only on the
      // bits.
      return a.u32 != b.u32;
    case vt_uint64:
      return a.u64 != b.u64;
    case vt_string: {
      const std::string_view x = stringOf(a), y = stringOf(b);
      // Lengths are compared before contents, so "a" and "a" followed by a NUL differ, while two
      // texts of equal length that differ only after a shared NUL count as equal.
      if (x.size() != y.size()) return true;
      if (a.s == b.s) return false;
      // Compared as C strings limited to the length: a NUL ends the comparison.
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i] != y[i]) return true;
        if (x[i] == '\0') return false;
      }
      return false;
    }
    case vt_bool:
      return a.b != b.b;
    case vt_double:
      // NaN differs even from itself, so such an item always counts as different; 0.0 and -0.0
      // count as equal.
      return !(a.d == b.d);
    default:
      invalidType();
  }
}

// Marks are only added here: those already set in this set stay, and those in `update` are not
// cleared.
void Variables::applyChanges(const Variables& update) {
  KL3_ASSERT(&m_Prototype == &update.m_Prototype, kChannel, "");
  // A moved-from update holds no items; only the slots both sets hold count.
  const uint64_t count = std::min(m_Values.size(), update.m_Values.size());
  for (uint64_t i = 0; i < count; ++i) {
    // Only the low 16 flag bits count: an item with flags 0x10000 is skipped, one with 0x10001 is
    // applied.
    if (!update.changedAt(i) || (flagsOf(i) & 0xffff) == 0) continue;
    setChanged(i, true);
    if (&update == this) continue;
    if (typeOf(i) == vt_string) {
      // Copies the characters into this set's own storage. Assigning the whole value, as done for
      // the other types, would share the block and have it freed twice.
      storeVariableString(m_Values[i].s, stringOf(update.m_Values[i]));
    } else {
      m_Values[i] = update.m_Values[i];
    }
  }
}
