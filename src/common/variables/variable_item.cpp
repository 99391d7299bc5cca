/*
 * Manages the heap block behind a text value. Callers pass the owning pointer by reference; null
 * stands for the empty text, and storing may replace or free the block, so views taken earlier can
 * dangle.
 */
#include "common/variables/variable_item.h"

#include <cstring>
#include <new>

// With the 16-byte header, 5 text bytes give (5 + 16 + 15) & ~15 = 32, and 17 give 48.
uint64_t variableStringCapacity(uint64_t length) { return (length + sizeof(VariableString) + 15) & ~uint64_t{15}; }

namespace {
VariableString* allocateBlock(uint64_t capacity) {
  auto* block = static_cast<VariableString*>(::operator new(static_cast<size_t>(capacity)));
  block->length = 0;
  block->capacity = capacity;
  return block;
}
}  // namespace

void freeVariableString(VariableString*& block) {
  ::operator delete(block);
  block = nullptr;
}

void storeVariableString(VariableString*& block, std::string_view text) {
  if (text.empty()) {
    freeVariableString(block);
    return;
  }
  const uint64_t needed = variableStringCapacity(text.size());
  if (block == nullptr || block->capacity < needed) {
    // The text may point into the old block: copy first, free afterwards.
    VariableString* grown = allocateBlock(needed);
    std::memcpy(grown->text(), text.data(), text.size());
    grown->length = text.size();
    freeVariableString(block);
    block = grown;
    return;
  }
  // memmove, because the text may be a part of this same block.
  std::memmove(block->text(), text.data(), text.size());
  block->length = text.size();
}

VariableString* newVariableString(std::string_view text) {
  VariableString* block = nullptr;
  storeVariableString(block, text);
  return block;
}
