#pragma once
// The hashers by algorithm OID (SHA-1, SHA-256, SHA-384, SHA-512). Filled on
// first use and read-only afterwards, so any thread may read it.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "crypto/hasher.h"

using HasherOid = std::vector<uint32_t>;
using HasherFactory = std::unique_ptr<BaseHasher> (*)(const Cryptlib& lib);

const std::map<HasherOid, HasherFactory>& hasherRegistry();
