#pragma once
// What a shell command a test runs (a database client, curl, openssl, zstd,
// ssh-keyscan...) prints on its standard output, read whole, bytes as they
// come.

#include <cstdio>
#include <string>

// `status` receives the command's wait status, -1 when it could not run.
inline std::string commandOutput(const std::string& command, int* status = nullptr) {
  std::string output;
  if (status != nullptr) *status = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
  const int ended = pclose(pipe);
  if (status != nullptr) *status = ended;
  return output;
}
