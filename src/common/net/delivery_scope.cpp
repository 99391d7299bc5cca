#include "common/net/delivery_scope.h"

#include <utility>
#include <vector>

namespace {
struct DeliveryState {
  int depth = 0;
  std::vector<std::function<void()>> deferred;
};
thread_local DeliveryState t_delivery;
}  // namespace

DeliveryScope::DeliveryScope() { ++t_delivery.depth; }

DeliveryScope::~DeliveryScope() {
  if (t_delivery.depth > 1) {
    --t_delivery.depth;
    return;
  }
  // Still counted as delivering while the work runs, so work that defers
  // more work lands in the same loop instead of nesting.
  for (size_t i = 0; i < t_delivery.deferred.size(); ++i) {
    std::function<void()> work = std::move(t_delivery.deferred[i]);
    work();
  }
  t_delivery.deferred.clear();
  --t_delivery.depth;
}

void runOutsideDelivery(std::function<void()> work) {
  if (t_delivery.depth == 0) {
    work();
    return;
  }
  t_delivery.deferred.push_back(std::move(work));
}
