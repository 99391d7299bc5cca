#pragma once
// Where the line editor writes its answer to one input byte: a window of
// the caller's output buffer. Writes beyond the free space are cut without a
// report (the caller sizes the buffer so that an ordinary redraw fits).

#include <cstddef>
#include <cstring>
#include <string_view>

namespace Linenoise {

struct IO {
  IO(char* buffer, std::size_t size) : out(buffer), free(size) {}

  void write(std::string_view bytes) {
    const std::size_t n = bytes.size() < free ? bytes.size() : free;
    std::memcpy(out + written, bytes.data(), n);
    written += n;
    free -= n;
  }

  char* out;
  std::size_t free;
  std::size_t written = 0;
};

}  // namespace Linenoise
