/*
 * Makes a path absolute and normalises it as text, without resolving symbolic links; on an error
 * the input comes back unchanged.
 */
#include "common/absolute_path_text.h"

#include <filesystem>
#include <system_error>

std::string absolutePathText(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path.empty() ? "." : path, error);
  return error ? path : absolute.lexically_normal().string();
}
