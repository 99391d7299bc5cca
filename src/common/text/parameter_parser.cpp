/*
 * Turns a line into one shared, read-only block of text, parameter offsets and record bounds,
 * which parsers view through a window. tokenize() builds the block and sets the window; the
 * getters then look a name up inside the window, convert the raw bytes and leave the outcome in
 * m_error. ParameterRecordList makes one parser per record on the same block by setting different
 * windows, while ParameterRecordReader finds each record's extent itself and tokenizes it into a
 * block of its own. Both must agree on where records begin and end, so a change to the separator
 * rules has to be made in both loops.
 */
#include "common/text/parameter_parser.h"

#include <cstring>
#include <limits>
#include <system_error>

#include "common/ids/error_codes.h"
#include "common/text/command_escape.h"
#include "common/text/number_conversions.h"

namespace {

bool isLineEdge(char c) { return c == ' ' || c == '\r' || c == '\n'; }
bool isSeparator(char c) { return c == ' ' || c == '|'; }

}  // namespace

bool ParameterParser::parse(const char* text, size_t length) {
  // With a length of 0 the text is measured up to its NUL, so an empty piece of a larger buffer
  // must not be passed here.
  if (length == 0 && text != nullptr) length = std::strlen(text);
  return tokenize(text, length, true);
}

bool ParameterParser::tokenize(const char* text, size_t length, bool trim) {
  // Each parse fills a new block, so copies taken from this parser earlier keep the line they were
  // made from.
  auto line = std::make_shared<Line>();
  m_isRecordCopy = false;
  m_windowStart = m_windowLength = m_windowFirst = m_windowCount = 0;
  m_error = 0;

  if (length == 0 || length >= std::numeric_limits<uint32_t>::max()) {
    m_line = std::move(line);
    return true;
  }
  line->text.assign(text, length);
  const std::string& s = line->text;

  uint32_t begin = 0;
  uint32_t end = static_cast<uint32_t>(length);
  // A trailing "|" is trimmed but a leading one is not: "|a b|" gives the window "|a b", while its
  // record starts at the "a".
  if (trim) {
    while (begin < end && isLineEdge(s[begin])) ++begin;
    while (end > begin && (isLineEdge(s[end - 1]) || s[end - 1] == '|')) --end;
  }
  m_windowStart = begin;
  m_windowLength = end - begin;
  if (begin == end) {
    m_line = std::move(line);
    return true;
  }

  std::vector<Param>& params = line->params;
  std::vector<MultiParamData>& records = line->records;
  params.reserve(8);

  uint32_t p = begin;
  bool recordPending = true;
  MultiParamData record{};
  while (p < end) {
    while (p < end && isSeparator(s[p])) ++p;
    if (p == end) break;
    // A record opens at its first token, not at the "|" before it, so "a||b" gives two records and
    // no empty one between them.
    if (recordPending) {
      record = {p, 0, static_cast<uint32_t>(params.size()), 0};
      recordPending = false;
    }
    Param param{p, 0, 0, 0};
    while (p < end && !isSeparator(s[p]) && s[p] != '=') ++p;
    param.nameLength = p - param.nameOffset;
    if (p < end && s[p] == '=') {
      // The offset is at least 1 because an "=" comes before it, which leaves 0 free to mean no
      // value. Later "=" signs belong to the value: "k=a=b" has value offset 2 and length 3.
      param.valueOffset = ++p;
      while (p < end && !isSeparator(s[p])) ++p;
      param.valueLength = p - param.valueOffset;
    }
    params.push_back(param);
    // For "a b|c" the first record gets start 0, length 3 and parameters 0 and 1; the second gets
    // start 4, length 1 and parameter 2.
    if (p < end && s[p] == '|') {
      record.length = p - record.start;
      record.paramCount = static_cast<uint32_t>(params.size()) - record.firstParam;
      records.push_back(record);
      recordPending = true;
    }
  }
  // Trimming took the closing "|" off the line's end, so the last record is stored here.
  if (!recordPending) {
    record.length = end - record.start;
    record.paramCount = static_cast<uint32_t>(params.size()) - record.firstParam;
    records.push_back(record);
  }

  m_windowCount = static_cast<uint32_t>(params.size());
  m_line = std::move(line);
  return true;
}

// The view points into the shared block and is valid while some parser still holds that block.
std::string_view ParameterParser::nameOf(const Param& p) const {
  return std::string_view(m_line->text).substr(p.nameOffset, p.nameLength);
}

// A bare name and "name=" both give an empty view, which the number getters report as a convert
// error.
std::string_view ParameterParser::rawValueOf(const Param& p) const {
  if (p.valueOffset == 0 || p.valueLength == 0) return {};
  return std::string_view(m_line->text).substr(p.valueOffset, p.valueLength);
}

const ParameterParser::Param* ParameterParser::find(std::string_view name, uint32_t& cursor) const {
  const int i = findParam(name, cursor);
  // findParam counts from the window's start, while params holds the whole line, hence the added
  // offset.
  return i == kNotFound ? nullptr : &m_line->params[m_windowFirst + i];
}

// A miss leaves the cursor where it was. With a repeated name, as in "a=1 a=2", a shared cursor
// gives index 0, then 1, then wraps to 0 again.
int ParameterParser::findParam(std::string_view name, uint32_t& cursor) const {
  if (!m_line) return kNotFound;
  const Param* window = m_line->params.data() + m_windowFirst;
  const auto search = [&](uint32_t from, uint32_t to) -> int {
    for (uint32_t i = from; i < to; ++i) {
      if (nameOf(window[i]) == name) {
        cursor = i + 1;
        return static_cast<int>(i);
      }
    }
    return kNotFound;
  };
  // A cursor beyond the window, perhaps left from a longer one, is clamped so that the search
  // wraps to the start.
  const uint32_t start = cursor < m_windowCount ? cursor : m_windowCount;
  const int hit = search(start, m_windowCount);
  if (hit != kNotFound || start == 0) return hit;
  // Covers just the part the first search skipped, so no parameter is compared twice.
  return search(0, start);
}

std::string ParameterParser::getString(std::string_view name, uint32_t& cursor) {
  const Param* p = find(name, cursor);
  if (!p) {
    m_error = ERROR_parameter_not_found;
    return {};
  }
  m_error = ERROR_ok;
  return unescapeCommandString(rawValueOf(*p));
}

template <typename T, typename Convert>
T ParameterParser::getNumber(std::string_view name, uint32_t& cursor, Convert convert) {
  const Param* p = find(name, cursor);
  if (!p) {
    m_error = ERROR_parameter_not_found;
    return 0;
  }
  const std::string_view raw = rawValueOf(*p);
  // Needs to start clear: the converters leave it untouched on success, so an old error would look
  // like a new one.
  std::error_code ec;
  const T value = convert(raw.data(), raw.size(), ec);
  m_error = ec ? ERROR_convert_error : ERROR_ok;
  return ec ? T{} : value;
}

// A value out of range is an error, not truncated: "70000" gives 0 and ERROR_convert_error.
uint16_t ParameterParser::getUInt16(std::string_view name, uint32_t& cursor) {
  return getNumber<uint16_t>(name, cursor,
                             [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint16(t, n, ec); });
}

// The unsigned getters refuse a minus sign, so "-1" is a convert error and does not wrap.
uint32_t ParameterParser::getUInt32(std::string_view name, uint32_t& cursor) {
  return getNumber<uint32_t>(name, cursor,
                             [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint32(t, n, ec); });
}

int32_t ParameterParser::getInt32(std::string_view name, uint32_t& cursor) {
  return getNumber<int32_t>(name, cursor,
                            [](const char* t, size_t n, std::error_code& ec) { return strings::to_int32(t, n, ec); });
}

uint64_t ParameterParser::getUInt64(std::string_view name, uint32_t& cursor) {
  return getNumber<uint64_t>(name, cursor,
                             [](const char* t, size_t n, std::error_code& ec) { return strings::to_uint64(t, n, ec); });
}

// An unknown word such as "yes" also returns false, so getError() is needed to tell it from a real
// "0".
bool ParameterParser::getBool(std::string_view name, uint32_t& cursor) {
  const Param* p = find(name, cursor);
  if (!p) {
    m_error = ERROR_parameter_not_found;
    return false;
  }
  const std::string value = unescapeCommandString(rawValueOf(*p));
  m_error = ERROR_ok;
  if (value == "1" || value == "true" || value == "TRUE") return true;
  if (value != "0" && value != "false" && value != "FALSE") m_error = ERROR_convert_error;
  return false;
}

// A new cursor at 0 means a repeated name gives its first occurrence in the window.
int32_t ParameterParser::getInt32Once(std::string_view name) {
  uint32_t cursor = 0;
  return getInt32(name, cursor);
}

std::string ParameterParser::getStringOnce(std::string_view name) {
  uint32_t cursor = 0;
  return getString(name, cursor);
}

bool ParameterParser::hasParameter(std::string_view name) const {
  uint32_t cursor = 0;
  return findParam(name, cursor) != kNotFound;
}

std::string_view ParameterParser::getNameAt(uint32_t i) const {
  // This also covers a parser that was never filled or was released: its count is 0, so the null
  // m_line is not touched.
  if (i >= m_windowCount) return {};
  return nameOf(m_line->params[m_windowFirst + i]);
}

std::string_view ParameterParser::getRawValueAt(uint32_t i) const {
  if (i >= m_windowCount) return {};
  return rawValueOf(m_line->params[m_windowFirst + i]);
}

// An index past the window gives an empty value with the error at 0, so check it against
// getParamCount() first.
std::string ParameterParser::getValueAt(uint32_t i) {
  m_error = ERROR_ok;
  return unescapeCommandString(getRawValueAt(i));
}

std::string_view ParameterParser::getText() const {
  if (!m_line) return {};
  return std::string_view(m_line->text).substr(m_windowStart, m_windowLength);
}

// The window must be zeroed along with the block, since the indexed getters rely on the count
// alone. The error field keeps its value.
void ParameterParser::release() {
  m_line.reset();
  m_isRecordCopy = false;
  m_windowStart = m_windowLength = m_windowFirst = m_windowCount = 0;
}

// `line` must not be a parser held by this list, because destroy() frees those before `line` is
// read.
void ParameterRecordList::assign(const ParameterParser& line) {
  destroy();
  // A record copy shares the records of the whole line, so without this test it would list its
  // siblings as its own.
  if (!line.m_line || line.m_isRecordCopy) return;
  const auto& records = line.m_line->records;
  m_records.reserve(records.size());
  for (const ParameterParser::MultiParamData& r : records) {
    ParameterParser copy;
    copy.m_line = line.m_line;
    copy.m_isRecordCopy = true;
    copy.m_windowStart = r.start;
    copy.m_windowLength = r.length;
    copy.m_windowFirst = r.firstParam;
    copy.m_windowCount = r.paramCount;
    m_records.push_back(std::move(copy));
  }
}

// The pointer refers into m_records and is valid until the next assign() or destroy().
ParameterParser* ParameterRecordList::next() {
  if (m_readPos >= m_records.size()) return nullptr;
  return &m_records[m_readPos++];
}

void ParameterRecordList::destroy() {
  // Swapping with an empty vector gives back the capacity too, which clear() would keep, and drops
  // each copy's share of the line.
  std::vector<ParameterParser>().swap(m_records);
  m_readPos = 0;
}

ParameterRecordReader::ParameterRecordReader(std::string_view line) {
  size_t begin = 0;
  size_t end = line.size();
  while (begin < end && isLineEdge(line[begin])) ++begin;
  while (end > begin && (isLineEdge(line[end - 1]) || line[end - 1] == '|')) --end;
  m_line = line.substr(begin, end - begin);
}

ParameterParser* ParameterRecordReader::next() {
  const size_t end = m_line.size();
  size_t p = m_at;
  while (p < end && isSeparator(m_line[p])) ++p;
  if (p == end) {
    m_at = end;
    return nullptr;
  }
  // A record runs from its first token to a token that a "|" follows
  // directly, or to the end of the line (which ends in a token).
  const size_t start = p;
  // For "a |b|c" the blank after "a" ends no record, so the scan goes on to the "|" at 4 and the
  // record is "a |b".
  for (;;) {
    while (p < end && !isSeparator(m_line[p])) ++p;
    if (p == end || m_line[p] == '|') break;
    while (p < end && isSeparator(m_line[p])) ++p;
  }
  // Stays on the "|", which the next call skips as a separator; a position taken here can be given
  // to seek().
  m_at = p;
  // Only the line has edges to trim: a record that begins or ends in CR or
  // LF keeps them as bytes of its tokens, as in the whole line's records.
  m_record.tokenize(m_line.data() + start, p - start, false);
  // The next call refills this same parser, so views taken from it end there unless a copy of the
  // parser is kept.
  return &m_record;
}
