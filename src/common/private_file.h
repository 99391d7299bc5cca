#pragma once
// Files that hold secrets: written for their owner alone, and a warning
// when one that the administrator made can be read by other users.
//
// Threads: no state; callable from any thread.

#include <string>
#include <string_view>

// Replaces the file at `path` with `content`, mode 0600: the text goes into
// a temporary file beside it, is pushed to the disk and renamed over the old
// one, so a reader (or a crash) meets the old file or the new one, never a
// part of either. 0, or the error number of the first step that failed (the
// temporary file is gone again then).
int replacePrivateFile(const std::string& path, std::string_view content);

// Logs a WARNING on `channel` naming the file and the start parameter that
// named it when users other than the owner may read it (a private key
// readable by everyone is no longer private). Nothing for a file that is
// not there (whoever reads it says so).
void warnWhenReadableByOthers(const std::string& path, std::string_view parameter, const char* channel);
