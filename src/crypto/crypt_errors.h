#pragma once
// How the crypto context, hashers and base64 report failures: exceptions
// carrying an errno in std::system_category and the operation's fixed text.

#include <string>

// Throws std::system_error(errnoValue, std::system_category(), text).
[[noreturn]] void throwCryptSystemError(int errnoValue, const char* text);

// The errno that stands for a libtomcrypt result code.
int errnoForTomcryptError(int tomcryptError);
