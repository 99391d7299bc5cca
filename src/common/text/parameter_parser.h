#pragma once
// One parsed line of the query text format, as every command handler reads it.
//
// A line is cut into tokens at runs of blanks and "|"; a "|" directly after a
// token closes a record ("a| b" is two records, "a |b" one). Each token is a
// parameter: a bare name (command word, "-option") or name=value split at the
// first "=". Values stay escaped in the buffer and are unescaped only when a
// getter asks for them; numbers convert straight from the raw bytes.
//
// A parser looks at a window of the line: the whole line after parse(), one
// record in the copies that ParameterRecordList hands out. Copies share the
// parsed buffers (read-only, reference-counted atomically), so a copy is cheap
// and may outlive, or live on another thread than, the parser it came from.
// Each copy has its own window and its own error field; a copy belongs to one
// thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ids/result_code.h"

class ParameterParser {
 public:
  // Offsets count from the start of the line buffer. A value offset or value
  // length of 0 means the parameter has no value.
  struct Param {
    uint32_t nameOffset;
    uint32_t nameLength;
    uint32_t valueOffset;
    uint32_t valueLength;
  };
  struct MultiParamData {
    uint32_t start;
    uint32_t length;
    uint32_t firstParam;
    uint32_t paramCount;
  };

  static constexpr int kNotFound = -1;

  // Copies and tokenizes the text; a length of 0 means NUL-terminated. Never
  // fails: an empty or blank line gives no parameters. Lines of 4 GiB or more
  // cannot be addressed by the 32-bit offsets and also give no parameters.
  bool parse(const char* text, size_t length);
  bool parseString(const std::string& text) { return parse(text.data(), text.size()); }

  // Index within the window of the parameter called `name`, or kNotFound.
  // The search starts at `cursor`, wraps round to the start, and leaves the
  // cursor just after the hit, so getters called in the usual parameter order
  // with one shared cursor each find their parameter on the first look.
  int findParam(std::string_view name, uint32_t& cursor) const;

  // Getters set the error field: 0 on success, ERROR_parameter_not_found when
  // the name is missing, ERROR_convert_error when the value does not convert
  // (a missing or empty value included). On an error they return 0 / false.
  std::string getString(std::string_view name, uint32_t& cursor);
  uint16_t getUInt16(std::string_view name, uint32_t& cursor);
  uint32_t getUInt32(std::string_view name, uint32_t& cursor);
  int32_t getInt32(std::string_view name, uint32_t& cursor);
  uint64_t getUInt64(std::string_view name, uint32_t& cursor);
  // "1", "true", "TRUE" and "0", "false", "FALSE" (after unescaping).
  bool getBool(std::string_view name, uint32_t& cursor);

  int32_t getInt32Once(std::string_view name);
  std::string getStringOnce(std::string_view name);

  // Leaves the error field alone.
  bool hasParameter(std::string_view name) const;

  // Number of parameters in the window, and the i-th of them (i below it).
  uint32_t getParamCount() const { return m_windowCount; }
  std::string_view getNameAt(uint32_t i) const;
  // Raw (still escaped) value; empty when the parameter has none.
  std::string_view getRawValueAt(uint32_t i) const;
  // Unescaped value ("" when there is none); sets the error to 0.
  std::string getValueAt(uint32_t i);

  // The window's text: the trimmed line, or one record up to its closing "|".
  std::string_view getText() const;

  ResultCode getError() const { return m_error; }
  void clearError() { m_error = 0; }

  // Drops this copy's share of the parsed line; the parser is then empty.
  void release();

 private:
  friend class ParameterRecordList;
  friend class ParameterRecordReader;

  struct Line {
    std::string text;
    std::vector<Param> params;
    std::vector<MultiParamData> records;
  };

  // parse() without the measuring of a NUL-terminated text; `trim` drops
  // the line's edges first (a record of a line has none of its own).
  bool tokenize(const char* text, size_t length, bool trim);
  const Param* find(std::string_view name, uint32_t& cursor) const;
  std::string_view nameOf(const Param& p) const;
  std::string_view rawValueOf(const Param& p) const;
  template <typename T, typename Convert>
  T getNumber(std::string_view name, uint32_t& cursor, Convert convert);

  std::shared_ptr<const Line> m_line;
  // Per-record copies see no records of their own.
  bool m_isRecordCopy = false;
  uint32_t m_windowStart = 0;
  uint32_t m_windowLength = 0;
  uint32_t m_windowFirst = 0;
  uint32_t m_windowCount = 0;
  uint32_t m_error = 0;
};

// The records of a parsed line as separate parsers, read one after another.
class ParameterRecordList {
 public:
  // One copy per record of `line`, in order; each copy's window is its
  // record and its error 0. Earlier contents are released first.
  void assign(const ParameterParser& line);
  void init(const ParameterParser& line) { assign(line); }

  // The copy at the read position, advancing it; nullptr after the last.
  ParameterParser* next();

  size_t size() const { return m_records.size(); }

  void destroy();

 private:
  std::vector<ParameterParser> m_records;
  size_t m_readPos = 0;
};

// The records of a long line read one at a time, each parsed on its own: the
// same records, with the same parameters, that ParameterRecordList gives, but
// without copying and indexing the whole line first. A snapshot deploy walks
// its text with it, so the text is held once however many records it has.
// The line must outlive the reader; the parser handed out is reused.
class ParameterRecordReader {
 public:
  explicit ParameterRecordReader(std::string_view line);

  // The next record, parsed; nullptr after the last.
  ParameterParser* next();
  // The offset in the line where the next record's search starts; seek()
  // goes back (or on) to one that position() gave on the same line.
  size_t position() const { return m_at; }
  void seek(size_t offset) { m_at = offset < m_line.size() ? offset : m_line.size(); }
  // The line from `offset` on (an offset position() gave).
  std::string_view from(size_t offset) const { return m_line.substr(offset); }

 private:
  std::string_view m_line;  // trimmed as ParameterParser::parse trims it
  size_t m_at = 0;
  ParameterParser m_record;
};
