#pragma once
#include <string>

// Writes the process id in decimal and a line feed to `path`, replacing what
// was there. A file that cannot be written is ignored: the pid file is a
// convenience for service managers, not a reason to refuse to start.
void writePidFile(const std::string& path);
