#include "app/pid_file.h"

#include <unistd.h>

#include <cstdio>

void writePidFile(const std::string& path) {
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return;
  std::fprintf(file, "%ld\n", static_cast<long>(getpid()));
  std::fclose(file);
}
