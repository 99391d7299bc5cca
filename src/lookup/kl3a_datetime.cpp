/*
 * Reads the system clock through std::time; a failed read is logged and its -1 still returned.
 */
#include "lookup/kl3a_datetime.h"

#include <ctime>

#include "log/log.h"

namespace KL3ADateTime {
int64_t getTime() {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) logMessage("KL3ADateTime::getTime time failed", LOG_CRITICAL, "", 0);
  return static_cast<int64_t>(now);
}
}  // namespace KL3ADateTime
