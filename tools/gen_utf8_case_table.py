#!/usr/bin/env python3
"""Writes src/common/text/utf8_case_table.cpp, the capital/small pairs behind
strings::utf8_to_lower. Run once by hand; the output is committed and the
build never runs this script.

The table keeps the repertoire of the older servers that clients and
databases were filled by: twelve blocks of the Basic Multilingual Plane with
fixed pair counts, letters that already existed in Unicode 3.2, taken in code
point order within each block. Three rows differ from today's Unicode data
on purpose: a second, unreachable I -> dotless i entry, U+018E -> U+0258, and
Georgian capitals mapping into the Mkhedruli range U+10D0.."""
import sys
import unicodedata

OLD = unicodedata.ucd_3_2_0

# (name, first, last, pair count)
BLOCKS = [
    ("Basic Latin", 0x0000, 0x007F, 26),
    ("Latin-1 Supplement", 0x0080, 0x00FF, 30),
    ("Latin Extended-A", 0x0100, 0x017F, 62),
    ("Latin Extended-B", 0x0180, 0x024F, 71),
    ("Greek and Coptic", 0x0370, 0x03FF, 40),
    ("Cyrillic", 0x0400, 0x04FF, 110),
    ("Armenian", 0x0530, 0x058F, 38),
    ("Georgian", 0x10A0, 0x10FF, 38),
    ("Latin Extended Additional", 0x1E00, 0x1EFF, 120),
    ("Greek Extended", 0x1F00, 0x1FFF, 78),
    ("Enclosed Alphanumerics", 0x2460, 0x24FF, 26),
    ("Halfwidth and Fullwidth Forms", 0xFF00, 0xFFEF, 26),
]

OVERRIDES = {0x018E: 0x0258}


def simple_lower(cp):
    if cp in OVERRIDES:
        return OVERRIDES[cp]
    if 0x10A0 <= cp <= 0x10C5:
        return cp + 0x30
    low = chr(cp).lower()
    if len(low) != 1 or ord(low) == cp:
        return None
    return ord(low)


def block_pairs(first, last, count):
    pairs = []
    for cp in range(first, last + 1):
        low = simple_lower(cp)
        if low is None:
            continue
        if 0x10A0 > cp or cp > 0x10C5:
            if OLD.category(chr(cp)) == "Cn" or OLD.category(chr(low)) == "Cn":
                continue
        pairs.append((cp, low))
    if len(pairs) < count:
        sys.exit(f"block {first:04X}: only {len(pairs)} pairs")
    return pairs[:count]


def main():
    sections = []
    for name, first, last, count in BLOCKS:
        pairs = block_pairs(first, last, count)
        if first == 0:
            pairs.append((0x0049, 0x0131))  # listed second, so never reached
        sections.append((name, pairs))
    total = sum(len(p) for _, p in sections)
    assert total == 666, total

    def array(index):
        lines = []
        for name, pairs in sections:
            lines.append(f"    // {name} ({len(pairs)})")
            values = [f"0x{p[index]:04X}," for p in pairs]
            for i in range(0, len(values), 10):
                lines.append("    " + " ".join(values[i:i + 10]))
        lines.append("    0,")
        return "\n".join(lines)

    out = f"""// Generated once by tools/gen_utf8_case_table.py and committed; not built
// from the script. Pair i maps kCapitalLetters[i] to kSmallLetters[i]; the
// first match wins, so the second U+0049 entry is never reached.
#include "common/text/utf8_case_table.h"

namespace strings::detail {{

const uint32_t kCapitalLetters[kCaseTablePairs + 1] = {{
{array(0)}
}};

const uint32_t kSmallLetters[kCaseTablePairs + 1] = {{
{array(1)}
}};

}}  // namespace strings::detail
"""
    sys.stdout.write(out)


if __name__ == "__main__":
    main()
