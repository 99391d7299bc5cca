#include "common/net/delivery_scope.h"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace {
struct DeliveryState {
  int depth = 0;
  std::vector<std::function<void()>> deferred;
};
thread_local DeliveryState t_delivery;
thread_local bool t_udpIoThread = false;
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

void markUdpIoThread() { t_udpIoThread = true; }

void runOffUdpThread(boost::asio::io_context& elsewhere, std::function<void()> work) {
  if (!t_udpIoThread) {
    runOutsideDelivery(std::move(work));
    return;
  }
  // A context stops only once the servers that post here are gone (the
  // manager stops its workers after the last server stopped); the check
  // keeps work from waiting forever on one stopped early.
  if (elsewhere.stopped()) {
    runOutsideDelivery(std::move(work));
    return;
  }
  boost::asio::post(elsewhere, std::move(work));
}
