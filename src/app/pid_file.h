#pragma once
// The pid file (start parameter pid_file): the process id in decimal and a
// line feed. Written once the start has succeeded (the instance lock is held
// and every port is open), so a start that fails never touches it, and
// removed at every end the program controls: the clean stop and a CRITICAL
// line. A file that cannot be written is ignored: it is a convenience for
// service managers, not a reason to refuse to start.
//
// Threads: writePidFile on the main thread; removePidFile from any thread
// (the CRITICAL hook), where only the first call acts. The two never overlap,
// and once removePidFile ran (the process is ending) writePidFile writes
// nothing, so a CRITICAL line racing the end of the start leaves no file.

#include <string>

// Writes the pid file at `path` (nothing for an empty path), replacing what
// was there; true when it was written.
bool writePidFile(const std::string& path);

// Removes the file writePidFile wrote when it still holds this process's id,
// so a file another process wrote since is left alone.
void removePidFile();
