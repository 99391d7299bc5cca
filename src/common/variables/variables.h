#pragma once
// The typed property container: one item per index of its prototype, each
// with a type, a flags word, a value and a changed mark. Inside the program a
// property is addressed by index; names appear only at text boundaries.
// A set stores only what differs between sets of one prototype, the values
// and the changed marks; type and flags are read from the prototype, so a
// connected client's two sets cost 8 bytes and a bit per item.
//
// Threads: a Variables set has no lock of its own. Whoever owns it serialises
// access (a virtual server's lock for its own, its channels' and its clients'
// sets; start-up code for the start parameters).
//
// Misuse (bad index, unregistered slot, unparsable stored text in a getter,
// mismatched prototypes) is a programming error and ends the process through a
// CRITICAL log line on channel "Variables". Input from outside goes through
// setVariableAsString, which returns an error code instead; setTextVariable
// sets a text item, which can't fail.

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ids/result_code.h"
#include "common/variables/variable_item.h"
#include "common/variables/variables_prototype.h"

class CommandBuilder;
class ParameterParser;

// Old start-parameter name -> index of the parameter that replaced it.
using DeprecatedNameMap = std::unordered_map<std::string, uint64_t>;

class Variables {
 public:
  explicit Variables(const VariablesPrototype& prototype);
  Variables(const Variables& other);
  Variables& operator=(const Variables&) = delete;
  virtual ~Variables();

  // Takes over the items of `other` (same prototype), leaving it empty.
  void moveFrom(Variables& other);

  void checkItemIndexValid(uint64_t index) const;
  void checkIsValidItem(uint64_t index) const;

  int32_t getVariableAsInt(uint64_t index) const;
  uint32_t getVariableAsUInt(uint64_t index) const;
  // With `error`, a stored text that does not convert sets it to ERROR_convert_error and
  // gives 0; without, that ends the process.
  uint64_t getVariableAsUInt64(uint64_t index, uint32_t* error = nullptr) const;
  std::string getVariableAsString(uint64_t index, uint32_t* error = nullptr) const;
  // Text items are viewed in place; other types are formatted into `scratch`.
  // Valid while the item and `scratch` are unchanged.
  std::string_view getVariableAsStringView(uint64_t index, std::string& scratch) const;
  bool getVariableAsBool(uint64_t index) const;
  double getVariableAsDouble(uint64_t index) const;

  void setVariableAsInt(uint64_t index, int32_t value);
  void setVariableAsUInt(uint64_t index, uint32_t value);
  void setVariableAsUInt64(uint64_t index, uint64_t value);
  void setVariableAsBool(uint64_t index, bool value);
  void setVariableAsDouble(uint64_t index, double value);
  // The text converted to the item's type: ERROR_convert_error when it does
  // not convert (input from outside); the item is marked changed either way.
  ResultCode setVariableAsString(uint64_t index, std::string_view text);
  // Sets a text item, which can't fail; on an item of another type it is
  // misuse (whose text would need converting: setVariableAsString).
  void setTextVariable(uint64_t index, std::string_view text);

  bool isVariableChanged(uint64_t index) const;
  // The item takes its table default again and loses its changed mark.
  void resetVariable(uint64_t index);

  // Cleans a changed text item for display (control and format characters
  // out; line breaks and tabs out too with `strip`); a text that is not valid
  // UTF-8 becomes empty. An unchanged item is left alone.
  void validateUtf8Variable(uint64_t index, bool strip);

  // name=value pairs (escaped) of the items sharing a bit with `mask`,
  // returned or appended to `builder`.
  std::string toParameterString(uint32_t mask, bool onlyChanged) const;
  void appendParameters(CommandBuilder& builder, uint32_t mask, bool onlyChanged) const;
  // Applies the parameters of the parser's current record; unknown names are
  // skipped, an item without a mask bit gives ERROR_invalid_parameter.
  ResultCode setFromParameters(ParameterParser& parser, uint32_t mask);
  ResultCode setFromParameterString(std::string_view text);
  // Copies every changed item of `update` that has a low flag bit.
  void applyChanges(const Variables& update);

  // The ini file of the live start parameters (MultiPurposeSingleton).
  // Reads `path` into them (names under `deprecatedNames` too). Unknown
  // names and old names are warned about on standard error and in
  // `messages`, naming the file and the line. False, with `failure` naming
  // the file and the cause, when the file cannot be read or a line gives a
  // parameter a value it refuses (the lines before it are applied).
  static bool loadFromFile(const std::string& path, const DeprecatedNameMap* deprecatedNames,
                           std::list<std::string>* messages, std::string* failure = nullptr);
  // Writes what this start runs with to `path` (createinifile): every line
  // the file had stays, a parameter that was given takes its value there,
  // and each other parameter that was given or differs from its default is
  // added; never createinifile, inifile or clear_database. The file is
  // replaced whole, mode 0600 (it may hold serveradmin_password). False,
  // with `failure` naming the file and the cause, when the old file cannot
  // be read, a value cannot stand on one line or the file cannot be written.
  static bool saveToFile(const std::string& path, const DeprecatedNameMap* deprecatedNames,
                         std::string* failure = nullptr);

  const VariablesPrototype& prototype() const { return m_Prototype; }
  uint64_t itemCount() const { return m_Values.size(); }
  // Size of the block holding a text item (0 when it holds none).
  uint64_t stringCapacity(uint64_t index) const;

 private:
  friend std::string getChangedVariablesString(const Variables& original, const Variables& updated, uint32_t mask);

  // One item's value in this set and its type from the prototype.
  struct Slot {
    VariableValue& value;
    VariableType type;
  };
  struct ConstSlot {
    const VariableValue& value;
    VariableType type;
  };

  // After the values were copied from another set or the prototype: each text
  // item gets a block of its own.
  void duplicateTexts();
  void freeItems();
  VariableType typeOf(uint64_t index) const { return m_Prototype.defaults()[index].type; }
  uint32_t flagsOf(uint64_t index) const { return m_Prototype.defaults()[index].flags; }
  bool changedAt(uint64_t index) const { return (m_Changed[index / 64] >> (index % 64)) & 1; }
  void setChanged(uint64_t index, bool changed);
  // Marks the item changed and returns it; `accessor` names the setter.
  Slot itemForSet(uint64_t index, const char* accessor);
  ConstSlot itemForGet(uint64_t index, const char* accessor) const;

  const VariablesPrototype& m_Prototype;
  std::vector<VariableValue> m_Values;  // one per slot of the prototype; a text owns its block
  std::vector<uint64_t> m_Changed;      // the changed marks, one bit per slot
};

// name=value pairs (escaped) of the items of `updated` that are marked
// changed, share a bit with `mask` and differ from `original`.
std::string getChangedVariablesString(const Variables& original, const Variables& updated, uint32_t mask);

// True when two values of a slot of type `type` differ.
bool valuesDiffer(VariableType type, const VariableValue& a, const VariableValue& b);
