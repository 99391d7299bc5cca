#pragma once
// The lock of one virtual server and where it stands in the lock order.
//
// Lock order: the timer thread's pass lock (TimerThread) and a UDP socket's
// receiver lock (held while a datagram is delivered) come before the
// ServerLock: the talk step runs inside a timer pass, voice routing inside a
// delivery. So the packet handler is bound, started, stopped and freed only
// without the ServerLock: binding and closing its sockets and removing its
// timer wait for those locks. Only the thread that starts and stops the
// server replaces the handler, so it may use the handler outside the lock.

class VirtualServerBase;

// Scoped, re-entrant lock of one server; unlock() releases it early. The
// outermost release publishes the clients and channels marked as changed
// into a new voice snapshot before it lets go of the mutex; so does every
// command sent to a client (base_delivery.cpp), so nothing a client is told
// is ahead of what voice routing sees.
class ServerLock {
 public:
  explicit ServerLock(VirtualServerBase& server);
  ~ServerLock() { unlock(); }
  ServerLock(const ServerLock&) = delete;
  ServerLock& operator=(const ServerLock&) = delete;
  void unlock();

 private:
  VirtualServerBase* m_Server;
};
