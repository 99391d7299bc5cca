#pragma once
// The pid file (start parameter pid_file): the process id in decimal and a
// line feed. Written once the start has succeeded (the instance lock is held
// and every port is open), so a start that fails never touches it, and
// removed at every end the program controls: the clean stop and a CRITICAL
// line. A pid file that was asked for and cannot be written fails the
// start, as every setting that cannot be applied does: its folder is
// checked before the start, the write after it.
//
// Threads: writePidFile on the main thread; removePidFile from any thread
// (the CRITICAL hook), where only the first call acts. The two never overlap,
// and once removePidFile ran (the process is ending) writePidFile writes
// nothing, so a CRITICAL line racing the end of the start leaves no file.

#include <string>

// Why a pid file cannot be written at `path` (its folder is missing or not
// writable, the name is a folder, or the file cannot be replaced), naming
// the file and the start parameter; empty when it looks writable or the
// path is empty. Touches nothing.
std::string pidFileProblem(const std::string& path);

// Writes the pid file at `path` (nothing for an empty path), replacing what
// was there: empty, or the problem, named as pidFileProblem names it.
std::string writePidFile(const std::string& path);

// Removes the file writePidFile wrote when it still holds this process's id,
// so a file another process wrote since is left alone.
void removePidFile();
