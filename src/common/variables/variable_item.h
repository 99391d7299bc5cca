#pragma once
// The storage record of one property: an 8-byte value, the flags word, the
// type byte and the changed mark. Text values live in a VariableString block
// that the item owns; the functions below are the only code that allocates,
// grows or frees such blocks.

#include <cstdint>
#include <string_view>

enum VariableType : uint8_t {
  vt_none = 0,  // slot not registered
  vt_int = 1,
  vt_uint = 2,
  vt_uint64 = 3,
  vt_string = 4,
  vt_bool = 5,
  vt_double = 6,
};

// One heap block: two header words, then the text bytes (not terminated).
// `capacity` is the size of the whole block including the header.
struct VariableString {
  uint64_t length;
  uint64_t capacity;
  char* text() { return reinterpret_cast<char*>(this + 1); }
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  std::string_view view() const { return {text(), static_cast<size_t>(length)}; }
};

union VariableValue {
  int32_t i32;
  uint32_t u32;
  uint64_t u64;
  bool b;
  double d;
  VariableString* s;
};

struct VariableItem {
  VariableValue value;
  uint32_t flags;
  VariableType type;
  uint8_t changed;
};

// Block size for a text of n bytes: n plus the header, rounded up to the
// heap's 16-byte granularity. Most texts are stored once and never edited (a
// server holds its channels' names and identifiers by the hundred thousand),
// so a block fits its text instead of leaving room for growth; an edit that
// outgrows it takes a new one.
uint64_t variableStringCapacity(uint64_t length);

// Stores `text` into `*block`: an empty text holds no block (one it had is
// freed); a block is replaced only when the text does not fit, and never
// shrinks otherwise.
void storeVariableString(VariableString*& block, std::string_view text);

// A new block holding `text`, or null for the empty text.
VariableString* newVariableString(std::string_view text);

void freeVariableString(VariableString*& block);

inline std::string_view variableStringView(const VariableString* block) {
  return block == nullptr ? std::string_view() : block->view();
}
