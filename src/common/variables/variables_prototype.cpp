/*
 * Builds and queries the table that describes one property set. Slots are sized by reserve first;
 * each add* call then claims one through registerSlot, which records flags, type and name and
 * hands the slot back so the typed default can be stored. Names are kept both by index and in a
 * map, so lookups work in either direction. The table owns its string defaults and frees them when
 * it is destroyed.
 */
#include "common/variables/variables_prototype.h"

#include <utility>

#include "log/log.h"

VariablesPrototype::~VariablesPrototype() {
  for (VariableItem& item : m_DefaultVariables)
    if (item.type == vt_string) freeVariableString(item.value.s);
}

VariablesPrototype::VariablesPrototype(VariablesPrototype&& other) noexcept
    : m_DefaultVariables(std::move(other.m_DefaultVariables)),
      m_Names(std::move(other.m_Names)),
      m_NameMap(std::move(other.m_NameMap)) {
  // Emptying the source means its destructor finds no string items, so each default text is freed
  // once, by the new owner.
  other.m_DefaultVariables.clear();
  other.m_Names.clear();
  other.m_NameMap.clear();
}

VariablesPrototype VariablesPrototype::moveConstruct(VariablesPrototype& other) {
  return VariablesPrototype(std::move(other));
}

VariablesPrototype& VariablesPrototype::reserve(uint64_t n) {
  // The type vt_none marks a slot as free, which is what registerSlot checks before it claims one.
  VariableItem unregistered{};
  unregistered.type = vt_none;
  m_DefaultVariables.resize(n, unregistered);
  m_Names.resize(n);
  return *this;
}

// The returned reference points into the vector, so it holds only until the table is resized. The
// caller must write the value member that matches `type`.
VariableItem& VariablesPrototype::registerSlot(std::string_view name, uint64_t aIndex, uint32_t flags,
                                               VariableType type) {
  KL3_ASSERT(aIndex < m_DefaultVariables.size(), "Variables", "index beyond the reserved size");
  KL3_ASSERT(m_DefaultVariables[aIndex].type == vt_none, "Variables", "");
  VariableItem& item = m_DefaultVariables[aIndex];
  item = VariableItem{};
  item.flags = flags;
  item.type = type;
  m_Names[aIndex] = name;
  // The last registration of a name wins here, while m_Names keeps the name at both indices.
  m_NameMap[name] = aIndex;
  return item;
}

VariablesPrototype& VariablesPrototype::addInt(std::string_view name, uint64_t index, uint32_t flags, int32_t value) {
  registerSlot(name, index, flags, vt_int).value.i32 = value;
  return *this;
}

VariablesPrototype& VariablesPrototype::addUInt(std::string_view name, uint64_t index, uint32_t flags, uint32_t value) {
  registerSlot(name, index, flags, vt_uint).value.u32 = value;
  return *this;
}

VariablesPrototype& VariablesPrototype::addUInt64(std::string_view name, uint64_t index, uint32_t flags,
                                                  uint64_t value) {
  registerSlot(name, index, flags, vt_uint64).value.u64 = value;
  return *this;
}

VariablesPrototype& VariablesPrototype::addString(std::string_view name, uint64_t index, uint32_t flags,
                                                  std::string_view value) {
  // The slot owns this string; its vt_string type is what makes the destructor free it.
  registerSlot(name, index, flags, vt_string).value.s = newVariableString(value);
  return *this;
}

VariablesPrototype& VariablesPrototype::addBool(std::string_view name, uint64_t index, uint32_t flags, bool value) {
  registerSlot(name, index, flags, vt_bool).value.b = value;
  return *this;
}

VariablesPrototype& VariablesPrototype::addDouble(std::string_view name, uint64_t index, uint32_t flags, double value) {
  registerSlot(name, index, flags, vt_double).value.d = value;
  return *this;
}

std::vector<uint64_t> VariablesPrototype::getIndicesWithFlags(uint32_t mask) const {
  std::vector<uint64_t> indices;
  // Flags 6 pass mask 2 but not mask 3, because 6 & 3 is 2. A mask of 0 matches every slot,
  // registered or not.
  for (uint64_t i = 0; i < m_DefaultVariables.size(); ++i)
    if ((m_DefaultVariables[i].flags & mask) == mask) indices.push_back(i);
  return indices;
}

// Index 0 is valid, so a miss has to be negative; setFromParameters skips such names.
int64_t VariablesPrototype::findIndex(std::string_view name) const {
  auto it = m_NameMap.find(name);
  return it == m_NameMap.end() ? -1 : static_cast<int64_t>(it->second);
}

std::string_view VariablesPrototype::getName(uint64_t index) const {
  return index < m_Names.size() ? m_Names[index] : std::string_view();
}
