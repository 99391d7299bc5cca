#pragma once
// The stored form of passwords and similar values: base64 of the SHA-1 digest.

#include <string>
#include <string_view>

// 28 characters (standard alphabet, one "=" of padding) for any non-empty
// text; an empty text gives an empty text. Needs the "sha1" hash registered.
std::string sha1Base64(std::string_view text);
