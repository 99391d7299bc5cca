#pragma once
// Crash handling of kl3server. One handler catches SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT, writes a dump and then lets the signal end the process
// as it would have. It runs on the crashing thread's signal stack (every
// thread has one, thread/signal_stack.h), so a stack overflow leaves its dump
// too.
//
// Until setupCrashHandler has run (or when its dump could not be written) the
// dump goes to $HOME under the fallback name and is announced on standard
// output; afterwards it goes to crashdumps_path (the temp folder when that is
// unwritable) and is announced on standard error.
//
// Threads: the install and set-up calls run on the main thread during the
// start; the handler and the CRITICAL hook may run on any thread and only
// read what the set-up prepared.

#include <cstdint>
#include <string>

// Installs the handler in its fallback form.
void installTopLevelCrashHandler();

// Points the handler at `crashDumpDirectory` (made absolute now, created when
// a dump is written), replacing an earlier set-up.
void setupCrashHandler(const std::string& crashDumpDirectory);

// Installs onCriticalLog as the log core's CRITICAL hook. A dump is written for
// a CRITICAL line only once the steady clock (steadyNowMs) has passed its value
// now plus 60 s: a process that fails right at the start has nothing worth a
// dump.
void installCriticalLogDump();

// The CRITICAL hook: writes a dump of the running process (the log line, the
// backtrace of the logging thread) when the set-up exists and 60 s have passed.
void onCriticalLog(const std::string& text, const std::string& channel, uint64_t serverId, const std::string& timestamp,
                   const std::string& line);
