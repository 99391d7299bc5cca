#pragma once
// One kl3server per working database. The start takes this lock right after
// the first database connection opened, before it writes anything, and keeps
// it until the stop; a second instance is refused with a line naming the
// holder.
//
// instance_lock.sql (one per creation folder) says how: it returns one row
// with `held` (the database's own lock on this connection: PostgreSQL's
// advisory lock, MariaDB's named locks, keyed by the machine id and held by
// the connection's session) and `lock_file` (SQLite: the database file, and
// the lock is a file lock on that file itself, whatever name it is reached
// by). When `held` is false, instance_lock_holder.sql names who holds it.
//
// A database lock lasts as long as the session that took it. So that a
// lost session (a database server restart, a killed connection) cannot let
// a second instance in, the plug-in takes it again on every connection it
// opens later (instance_session.sql, handed to it as its session guard); a
// connection that finds the database held by another instance ends this
// one with a CRITICAL line naming the holder, before it writes anything.
//
// Threads: taken and released on the thread that starts and stops the
// server library.

#include <cstdint>
#include <string>

class InstanceLock {
 public:
  InstanceLock() = default;
  // Closes the database file (after the database's own connections are
  // closed: closing a descriptor of the file would drop SQLite's locks); a
  // database lock ends with its connection.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock for `machineId`. Empty when it is held now; otherwise
  // the reason as a sentence without its start ("the database ... is in use
  // by another kl3server: <holder> ..."), naming the holder when it can.
  std::string take(const std::string& machineId);

 private:
  std::string takeFile(const std::string& databaseFile);
  // Hands the plug-in the lock for the connections it opens from now on;
  // empty, or a warning when it cannot take it there.
  std::string guardNewConnections(const std::string& machineId);

  int m_fd = -1;
};

// The key of a machine id in the database's lock space: 0 .. 2^31 - 1.
uint32_t instanceLockKey(const std::string& machineId);

// How this process names itself to a second instance: "kl3server pid N on
// host H".
std::string instanceHolderText();
