#pragma once
// Port numbers as the settings file and the command line write them.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kldns {

// An unsigned 16-bit decimal number with an optional "+" or "-"; a minus
// takes the value modulo 65536 ("-1" is 65535). Empty, non-numeric and
// too large texts give nothing.
std::optional<std::uint16_t> parsePortText(std::string_view text);

}  // namespace kldns
