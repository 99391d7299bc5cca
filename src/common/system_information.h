#pragma once
// The operating-system description written once to the start log.
//
// Threads: no state; callable from any thread.

#include <string>

// "SystemInformation: " + kernel name, release, (version) and machine from
// uname(), then " Binary: 64bit" (or "32bit"). When uname() fails:
// "SystemInformation: Error getting system information Binary: 64bit".
std::string SystemInformation();

// Whether the process runs under 32-bit emulation on a 64-bit system. This
// program is built natively for its machine, so the answer is always false.
constexpr bool fnIsWow64Process() { return false; }
