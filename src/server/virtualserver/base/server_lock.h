#pragma once
// The lock of one virtual server, the call-outs made after it, and the lock
// order of the process.
//
// The ServerLock guards a server's state (VirtualServerBase says what). It
// is recursive on purpose: the server's and its components' public
// operations take it themselves and call one another (a channel create
// moves its creator, a disconnect removes an empty channel, the marks of
// changed clients take it under their caller's hold), and the voice
// snapshot's build, run in the outermost release, looks clients up through
// functions that take it again. Clang's analysis checks every member and
// function marked GUARDED_BY or REQUIRES the server's mutex
// (serverMutex()); the recursion itself it does not see.
//
// Nothing is called out while the lock is held: command packets for a
// client's transport and the host's callbacks are queued under the lock and
// made after the outermost release, with the lock let go, in the order they
// were queued (by any thread). The thread whose release follows a queueing
// returns only after its call-outs, and all queued before them, were made,
// so what a command sent leaves before the command's answer, and two
// operations' packets reach a client in the order of the operations. A call-
// out that takes the lock again (a host callback calling back in) queues
// behind the others; its own thread makes them once it returns.
//
// Lock order of the process, outermost first; a lock is only taken while
// holding locks above it:
//   1. the timer thread's pass lock (TimerThread: the talk step and every
//      periodic timer run inside a pass); a UDP socket's receiver lock, held
//      shared while a datagram is delivered (voice routing, commands);
//   2. the manager's registry lock (VirtualServerManager: the default server
//      is built under it);
//   3. a virtual server's ServerLock;
//   4. under it, each chain in its order, the chains apart from one another:
//      the command layer's instance permissions, then its query logins
//      (ServerParser); an HTTP query session's lock, then those query logins
//      (Query_Http_Session); the query manager's lock (Query_Manager); the
//      file-transfer service's mutex (FileManager); the status table; the
//      database queue, then its connection pool (CustomDatabase); the packet
//      handler's client-map write lock, then a connection's lock (which
//      guards its commands in flight), then its packet cache
//      (PacketHandler_Base, Connection);
//   5. the log sinks' own locks, taken by every log line.
// So the packet handler is bound, started, stopped and freed only without
// the ServerLock: binding and closing its sockets and removing its timer wait
// for locks of level 1. Only the thread that starts and stops the server
// replaces the handler, so it may use the handler outside the lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "common/packet/outgoing_packet.h"
#include "thread/thread_annotations.h"

class ServerLock;
class TransmissionReceiveBase;
class VirtualServerBase;

// The capability the analysis sees as a server's lock; only ServerLock
// (defined after VirtualServerBase) takes and lets go of it.
class CAPABILITY("mutex") ServerMutex {
 public:
  ServerMutex() = default;
  ServerMutex(const ServerMutex&) = delete;
  ServerMutex& operator=(const ServerMutex&) = delete;

 private:
  friend class ServerLock;
  friend class VirtualServerBase;
  std::recursive_mutex m_Mutex;
};

// One call-out, made after the outermost release: a command packet through
// a client's transport, or (without a transport) a call of the host.
struct ServerCallout {
  TransmissionReceiveBase* transmission = nullptr;
  std::unique_ptr<OutgoingPacket> packet;
  std::function<void()> call;
};
