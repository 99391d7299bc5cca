/*
 * Joins the fields of uname() and the pointer size into one line, so the width given at its end is
 * that of this process, not of the kernel.
 */
#include "common/system_information.h"

#include <sys/utsname.h>

namespace {
std::string binaryWidth() { return sizeof(void*) == 8 ? "64bit" : "32bit"; }
}  // namespace

std::string SystemInformation() {
  struct utsname name {};
  if (::uname(&name) != 0) {
    return "SystemInformation: Error getting system information Binary: " + binaryWidth();
  }
  std::string text = "SystemInformation: ";
  text += name.sysname;
  text += ' ';
  text += name.release;
  text += " (";
  text += name.version;
  text += ") ";
  text += name.machine;
  text += " Binary: ";
  text += binaryWidth();
  return text;
}
