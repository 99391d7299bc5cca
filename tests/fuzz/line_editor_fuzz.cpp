// The SSH terminal's line editor: input records are keystroke bytes fed one
// by one, or (a record of 0xFF and two bytes) a window change to that width
// and height. Lines that finish start a fresh editor over the same history,
// as the terminal does. The text never exceeds the editor's capacity and the
// answer never leaves the output window.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "query/lineedit/input_buffer.h"

namespace {

std::vector<std::string> complete(const std::string& word) {
  static const std::vector<std::string> names{"help",        "instanceedit", "instanceinfo", "serverlist",
                                              "serverstart", "serverstop",   "use",          "version"};
  std::vector<std::string> found;
  for (const std::string& name : names)
    if (name.size() > word.size() && name.compare(0, word.size(), word) == 0) found.push_back(name);
  // Many candidates reach the question and the paged list.
  if (word == "x")
    for (int i = 0; i < 150; ++i) found.push_back("x" + std::to_string(i));
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Linenoise::LineHistory history;
  char out[8192];
  const std::size_t window = sizeof out - 100;  // bytes past the window must stay untouched
  std::memset(out + window, 0x5A, sizeof out - window);
  int width = 80;
  int height = 24;
  auto editor = std::make_unique<Linenoise::InputBuffer>("fuzz> ", width, height, history, complete);
  {
    Linenoise::IO io(out, window);
    editor->begin_line(io);
  }
  FuzzRecords records(data, size);
  while (!records.done()) {
    const std::vector<uint8_t> record = records.next();
    if (record.size() == 3 && record[0] == 0xFF) {
      width = record[1];
      height = record[2];
      Linenoise::IO io(out, window);
      editor->resize(io, width, height);
      continue;
    }
    for (const uint8_t byte : record) {
      Linenoise::IO io(out, window);
      if (!editor->feed_byte(io, byte)) continue;
      const std::string line = editor->text();
      if (line.size() > 4 * static_cast<std::size_t>(Linenoise::InputBuffer::kCapacity)) std::abort();
      if (!line.empty()) history.add(line);
      if (history.lines.size() > Linenoise::LineHistory::kMaxLines) std::abort();
      editor = std::make_unique<Linenoise::InputBuffer>("fuzz> ", width, height, history, complete);
      Linenoise::IO begin(out, window);
      editor->begin_line(begin);
    }
  }
  for (std::size_t i = window; i < sizeof out; ++i)
    if (out[i] != 0x5A) std::abort();
  return 0;
}
