#pragma once
// The reload request that `kldnsserver --update` hands to the running
// service: a named shared-memory object of 128 bytes whose first four bytes,
// read as one 32-bit value, are 0 while a reload is pending. The service
// writes 1 into every byte once it has (re)loaded.
//
// Other processes write the object without any lock; the service only reads
// the flag from its own thread.

#include <cstddef>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

namespace kldns {

inline constexpr const char* kUpdateFlagName = "kldns_update";
inline constexpr std::size_t kUpdateFlagBytes = 128;

class UpdateFlag {
 public:
  // Opens the object, creating it when none exists, sized to 128 bytes
  // (extended with zeros or cut) and mapped. Throws when that fails.
  UpdateFlag();

  // The --update side: every byte to 1, then the flag to 0.
  void requestReload();
  // The service side: nothing pending.
  void markIdle();
  bool reloadRequested() const;

 private:
  boost::interprocess::shared_memory_object m_object;
  boost::interprocess::mapped_region m_region;
};

}  // namespace kldns
