#pragma once
// `kl3server --help` and `kl3server --version`: they print what they are
// asked for on standard output and the program ends with 0, before anything
// is read, made or opened.

#include <optional>
#include <ostream>

// When an argument is --help (or -h) or --version (also the start
// parameter version=1, or the bare word version), writes the usage or the
// version line to `out` and gives the exit code 0; otherwise nothing.
// --help wins when both are given.
std::optional<int> runInformationOption(int argc, char** argv, std::ostream& out);
