#pragma once
// Repeating an attempt at a fixed pace until it succeeds or a time budget is
// spent, on a clock that tests can replace.

#include <cstdint>
#include <functional>

namespace kl3plugin {

class RetryClock {
 public:
  virtual ~RetryClock() = default;
  virtual int64_t nowNs() = 0;
  // Returns at once when the time has passed.
  virtual void sleepUntilNs(int64_t timeNs) = 0;
};

// The monotonic clock of the process.
RetryClock& steadyRetryClock();

// Makes the first attempt at once and the next ones every intervalNs after
// the start (at once when an attempt overran its turn). After a failed
// attempt at or past start + budgetNs it gives up. A budget of 0 means
// exactly one attempt. True when an attempt succeeded.
bool retryEvery(RetryClock& clock, int64_t intervalNs, int64_t budgetNs, const std::function<bool()>& attempt);

}  // namespace kl3plugin
