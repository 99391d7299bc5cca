#pragma once
// The static definition of one property set: for each index its name, type,
// flags word and default value. A table is one chain of add* calls; finished
// tables are immutable and read from any thread without locking.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/variables/variable_item.h"

class VariablesPrototype {
 public:
  VariablesPrototype() = default;
  ~VariablesPrototype();
  VariablesPrototype(const VariablesPrototype&) = delete;
  VariablesPrototype& operator=(const VariablesPrototype&) = delete;

  // Takes over the three members of `other`, leaving it empty.
  static VariablesPrototype moveConstruct(VariablesPrototype& other);
  VariablesPrototype(VariablesPrototype&& other) noexcept;

  // Sizes the table to n unregistered slots.
  VariablesPrototype& reserve(uint64_t n);

  // Each registers one property at an unregistered index below the reserved
  // size; `name` must outlive the prototype (a literal).
  VariablesPrototype& addInt(std::string_view name, uint64_t index, uint32_t flags, int32_t value);
  VariablesPrototype& addUInt(std::string_view name, uint64_t index, uint32_t flags, uint32_t value);
  VariablesPrototype& addUInt64(std::string_view name, uint64_t index, uint32_t flags, uint64_t value);
  VariablesPrototype& addString(std::string_view name, uint64_t index, uint32_t flags, std::string_view value);
  VariablesPrototype& addBool(std::string_view name, uint64_t index, uint32_t flags, bool value);
  VariablesPrototype& addDouble(std::string_view name, uint64_t index, uint32_t flags, double value);

  // Indices, ascending, whose flags hold every bit of the mask.
  std::vector<uint64_t> getIndicesWithFlags(uint32_t mask) const;
  // The index registered under the name, or -1.
  int64_t findIndex(std::string_view name) const;
  // The name of the index; empty beyond the table.
  std::string_view getName(uint64_t index) const;

  uint64_t size() const { return m_DefaultVariables.size(); }
  const std::vector<VariableItem>& defaults() const { return m_DefaultVariables; }

 private:
  VariableItem& registerSlot(std::string_view name, uint64_t index, uint32_t flags, VariableType type);

  std::vector<VariableItem> m_DefaultVariables;
  std::vector<std::string_view> m_Names;
  std::map<std::string_view, uint64_t> m_NameMap;
};
