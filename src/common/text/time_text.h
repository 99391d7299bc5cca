#pragma once
// Texts of times and durations for messages and file names. Thread-safe.

#include <cstdint>
#include <string>

// "[Ya ][Dd ]HH:MM:SS" with 365-day years; more than 100 years gives
// "overflow" (and a warning: such spans come from a clock that jumped).
std::string formatDuration(uint64_t milliseconds);

// The current UTC time, "YYYY-MM-DD HH:MM:SS.ffffff" (26 characters).
std::string getCurrentTimeString();
