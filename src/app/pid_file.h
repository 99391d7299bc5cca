#pragma once
#include <string>

// Writes the process id in decimal and a line feed to `path`, replacing what
// was there; true when it was written. A file that cannot be written is
// ignored: the pid file is a convenience for service managers, not a reason
// to refuse to start.
bool writePidFile(const std::string& path);

// Removes the pid file at `path` when it still holds this process's id, so a
// file another process wrote since is left alone.
void removePidFile(const std::string& path);
