/*
 * Maps each hash algorithm's OID, as its list of arcs, to a plain function that builds the
 * matching Sha on the heap.
 */
#include "crypto/hasher_registry.h"

namespace {

template <unsigned Bits>
std::unique_ptr<BaseHasher> makeSha(const Cryptlib& lib) {
  return std::make_unique<Sha<Bits>>(lib);
}

}  // namespace

const std::map<HasherOid, HasherFactory>& hasherRegistry() {
  // C++ initialises a local static once, even when several threads arrive together.
  static const std::map<HasherOid, HasherFactory> registry = {
      {{1, 3, 14, 3, 2, 26}, &makeSha<160>},
      {{2, 16, 840, 1, 101, 3, 4, 2, 1}, &makeSha<256>},
      {{2, 16, 840, 1, 101, 3, 4, 2, 2}, &makeSha<384>},
      {{2, 16, 840, 1, 101, 3, 4, 2, 3}, &makeSha<512>},
  };
  return registry;
}
