#pragma once
// Work that must wait until the calling thread has finished delivering a
// datagram, or that must not run on a UDP I/O thread at all. A UDP thread
// holds the socket's receiver lock while the receiver runs, and that lock
// comes before every lock the receiver takes; work that may be reached from
// inside a delivery but needs the socket set's locks (closing a socket waits
// for the receiver lock) goes through runOutsideDelivery. Work that may wait
// or take long (stopping and freeing a virtual server: closing its sockets
// waits for other threads' deliveries and removing its timer for a running
// timer pass) goes through runOffUdpThread: every datagram the UDP thread
// has yet to forward, other servers' voice too, would wait behind it.
//
// Threads: all state is the calling thread's own.

#include <functional>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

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

// Marks the calling thread as one of the UDP socket set's I/O threads, for
// its whole life (UDPSocket::start's threads call it first).
void markUdpIoThread();

// Runs `work` at once on any other thread; on a UDP I/O thread, hands it to
// `elsewhere` (threads that are not the UDP set's own), unless that context
// has stopped, when it runs outside the delivery as runOutsideDelivery does.
void runOffUdpThread(boost::asio::io_context& elsewhere, std::function<void()> work);
