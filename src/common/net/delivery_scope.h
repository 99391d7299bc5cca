#pragma once
// Work that must wait until the calling thread has finished delivering a
// datagram. A UDP thread holds the socket's receiver lock while the receiver
// runs, and that lock comes before every lock the receiver takes; work that
// may be reached from inside a delivery but needs the socket set's locks
// (stopping a virtual server when a voice packet drops its last reference:
// closing its sockets waits for the receiver lock) goes through
// runOutsideDelivery.
//
// Threads: all state is the calling thread's own.

#include <functional>

// Marks the calling thread as delivering for its lifetime (scopes nest). The
// outermost one runs the deferred work, in order, when it ends: declare it
// before the receiver lock so the lock is released first.
class DeliveryScope {
 public:
  DeliveryScope();
  ~DeliveryScope();
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

// Runs `work` at once when the calling thread is not delivering, else when
// its outermost DeliveryScope ends.
void runOutsideDelivery(std::function<void()> work);
