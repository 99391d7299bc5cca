// The command-line pieces the benchmark programs share: "--name=value"
// options and comma-separated counts.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

// The value of `arg` when it is "<name>=value", else nothing.
inline std::optional<std::string> optionValue(const std::string& arg, const char* name) {
  const std::string prefix = std::string(name) + "=";
  if (arg.rfind(prefix, 0) != 0) return std::nullopt;
  return arg.substr(prefix.size());
}

// "200,500" -> {200, 500}.
inline std::vector<int> numberList(const std::string& text) {
  std::vector<int> numbers;
  for (size_t at = 0; at < text.size();) {
    const size_t comma = std::min(text.find(',', at), text.size());
    numbers.push_back(std::atoi(text.substr(at, comma - at).c_str()));
    at = comma + 1;
  }
  return numbers;
}
