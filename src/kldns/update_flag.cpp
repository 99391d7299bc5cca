/*
 * Passes a reload request between processes through mapped shared memory, where one side zeroes a
 * word that the other polls and resets.
 */
#include "kldns/update_flag.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace kldns {

namespace ipc = boost::interprocess;

UpdateFlag::UpdateFlag() : m_object(ipc::open_or_create, kUpdateFlagName, ipc::read_write) {
  m_object.truncate(kUpdateFlagBytes);
  m_region = ipc::mapped_region(m_object, ipc::read_write, 0, kUpdateFlagBytes);
}

void UpdateFlag::requestReload() {
  // The flag is zeroed last, because markIdle() writes over its four bytes as well.
  markIdle();
  std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(m_region.get_address())).store(0);
}

void UpdateFlag::markIdle() { std::memset(m_region.get_address(), 1, kUpdateFlagBytes); }

bool UpdateFlag::reloadRequested() const {
  return std::atomic_ref<std::uint32_t>(*static_cast<std::uint32_t*>(m_region.get_address())).load() == 0;
}

}  // namespace kldns
