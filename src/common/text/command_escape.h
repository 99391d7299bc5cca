#pragma once
// Escaping of values in the query line format. A value travels inside one
// token, so the bytes that would end a token or a record (blank, "|"), the
// escape byte itself, "/" (the channel path separator) and seven control
// characters are written as a backslash and a letter. Names are never
// escaped. Everything here works on bytes; none of it allocates when there is
// nothing to change, and none of it fails: a malformed escape is resolved by
// the unescape rules.

#include <string>
#include <string_view>

// The escaped form of `text`. Returns `text` itself, leaving `scratch`
// untouched, when no byte needs escaping; otherwise fills `scratch` and
// returns a view of it (valid while `scratch` lives and is not changed).
std::string_view escapeToBuffer(std::string_view text, std::string& scratch);

std::string escapeCommandString(std::string_view text);

// Undoes the escapes. A backslash before any other ASCII byte yields that
// byte; a backslash before a byte of 0x80 or above drops both; a backslash at
// the very end is dropped.
std::string unescapeCommandString(std::string_view text);

// Takes the first element off a channel path ("parent/child\/name"): returns
// it unescaped and removes it and its "/" from `path` (all of `path` when it
// holds no unescaped "/").
std::string splitFirstPathElement(std::string& path);
