#pragma once
// One RSA host key shared by the end-to-end tests, so each server start
// does not spend seconds making its own. Made once per build folder with
// OpenSSH's ssh-keygen; parallel tests each make one and the first rename
// wins, so every test reads a whole key.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/child_process.h"

inline std::filesystem::path sshHostKeyFixture() {
  const std::filesystem::path key = std::filesystem::path(binDirectory()) / "test_ssh_host_rsa_key";
  if (std::filesystem::exists(key)) return key;
  const std::string made = key.string() + "." + std::to_string(::getpid());
  std::filesystem::remove(made);
  const std::string command = "ssh-keygen -q -t rsa -b 2048 -N '' -C kl3test -f '" + made + "' >/dev/null 2>&1";
  if (std::system(command.c_str()) == 0) {
    std::filesystem::remove(made + ".pub");
    std::error_code ignored;
    std::filesystem::create_hard_link(made, key, ignored);  // fails when another test was first
    std::filesystem::remove(made);
  }
  return key;
}
