#pragma once
// The server's file-system helpers: checks for the virtual paths users give for
// the file store, path splitting, directory creation, size / time / kind
// queries, and deletion of files and whole trees.
//
// Paths are UTF-8; a path that is not valid UTF-8 or holds a NUL byte is
// refused before any system call. Results are error codes of the file group
// (ERROR_invalid_file_name ... ERROR_invalid_file_path) or plain values;
// failures are logged on channel "FileHelp", server 0. Nothing throws.
//
// Threads: no state and no lock; callable from any thread. Two callers working
// on one path at once get whatever the operating system answers.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "common/ids/result_code.h"

namespace CustomFileHelpers {

// 0 for a virtual path ("/" separated, starting with "/", no backslash, no NUL,
// no "//", "/./" or "/../", last component neither "." nor ".."), else
// ERROR_invalid_file_path.
ResultCode checkVirtualPath(std::string_view path);

// The text after the last '/' (the whole path when there is none).
std::string getFileNamePart(std::string_view path);
// The text up to and including the last '/' (empty when there is none).
std::string getDirectoryPart(std::string_view path);
// Turns a virtual path into an operating-system path below the file store's
// root. The separator here is '/' already, so the path comes back unchanged.
std::string toBackslashes(std::string_view path);
// A copy with every backslash replaced by '/', for stored paths written with
// backslashes.
std::string toForwardSlashes(std::string_view path);

// Byte size of a file; 0 with `error` set on failure: ERROR_invalid_file_name
// for a bad path, ERROR_file_not_found / ERROR_invalid_file_permissions /
// ERROR_file_already_exists / ERROR_file_input_output_error by the cause.
uint64_t getFileSize(const std::string& path, uint32_t& error);

// Last modification in whole seconds since 1970-01-01 UTC; 0 with `error` set
// on failure (bad path: ERROR_invalid_file_path, missing: ERROR_file_not_found,
// not a regular file: ERROR_invalid_file_name, else logged and
// ERROR_file_input_output_error).
int64_t getFileDateTime(const std::string& path, uint32_t& error);

// Creates one directory level (the parent must exist): 0, or
// ERROR_file_already_exists (nothing logged), ERROR_invalid_file_path for a bad
// path or ERROR_file_input_output_error (both logged).
ResultCode createDirectory(const std::string& path);

// Following symbolic links: a regular file / a directory.
bool isRegularFile(const std::string& path);
bool isDirectory(const std::string& path);

// Removes a file, a symbolic link (never its target) or a directory with
// everything below it. True when something was removed; false when nothing is
// there, the path is bad, or a removal failed (logged; what was removed before
// the failure stays removed).
bool deleteFile(const std::string& path);

// The message of a system or conversion error as UTF-8 text.
std::string errorText(const std::error_code& error);

}  // namespace CustomFileHelpers
