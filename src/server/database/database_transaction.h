#pragma once
// A change that takes several statements, as one transaction: the guard takes
// a connection of the pool and opens a transaction on it; every statement the
// same thread runs on that database while the guard lives (DatabaseQuery, the
// statement wrappers, bulk inserts) goes to that connection and so into the
// transaction. Unless commit() succeeded, the destructor rolls everything
// back, so a change is stored whole or not at all.
//
// A guard opened while the thread already holds one on the same database
// joins it as a savepoint: its rollback undoes only its own statements, its
// commit keeps them for the outer transaction to commit or roll back.
//
// The rule for the callers: database first, memory after. Run every statement
// of the change inside the guard, commit, and change the in-memory state only
// when the commit succeeded. A change may itself run inside a larger
// transaction of its caller (its guard then commits only a savepoint), so
// whoever changes memory after its statements also hands undoOnRollback the
// step that puts memory back: it runs if the enclosing transaction rolls
// back, and is dropped when that commits (or when there is none).
//
// Threads: a guard belongs to the thread that made it and is destroyed on
// it; guards of one thread nest strictly (innermost destroyed first). Open a
// guard after the locks the change needs are taken, and take no lock while it
// is open: a waiting transaction holds its connection (and, on SQLite, the
// database's write lock), and the undo steps run under the locks held when
// the outermost guard was opened. What a transaction that brings a server up
// (a deploy, a new server) takes meanwhile is held by no thread that waits
// for the database: that server's own lock (nobody else reaches the server
// before it is entered after the commit) and the leaf locks of its start
// (status table, sockets, log).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ids/result_code.h"

class CustomDatabase;

class DatabaseTransaction {
 public:
  // On the process-wide database object.
  DatabaseTransaction();
  explicit DatabaseTransaction(CustomDatabase& database);
  ~DatabaseTransaction();
  DatabaseTransaction(const DatabaseTransaction&) = delete;
  DatabaseTransaction& operator=(const DatabaseTransaction&) = delete;

  // ERROR_ok once the transaction is open; otherwise the reason (no free
  // connection, the database refused to begin) and nothing runs inside it.
  ResultCode opened() const { return m_opened; }
  // Makes the statements stay. On failure everything is rolled back and the
  // reason comes back. Once only; later calls give ERROR_database_error.
  ResultCode commit();
  // Undoes the statements now instead of in the destructor. Idempotent.
  void rollback();

  // The connection this thread's statements on `database` run on while it
  // holds a guard there: true and the index, or false outside any guard.
  static bool heldConnection(const CustomDatabase& database, uint32_t& connection);

  // Registers the step that puts back a memory change made for statements
  // that ran in this thread's open transaction on the database; undone steps
  // run newest first. Outside any transaction there is nothing to roll back
  // and the step is dropped.
  static void undoOnRollback(CustomDatabase& database, std::function<void()> undo);
  // On the process-wide database object.
  static void undoOnRollback(std::function<void()> undo);

 private:
  // Runs one control statement (a named script) on the guard's connection.
  ResultCode control(const char* script);
  // Takes the guard off the thread's chain and gives an outermost guard's
  // connection back to the pool.
  void finish();

  CustomDatabase& m_database;
  DatabaseTransaction* m_outer = nullptr;  // the thread's guard before this one
  uint32_t m_connection = 0;
  uint32_t m_depth = 0;     // 0: the transaction itself, else a savepoint
  std::string m_savepoint;  // name of this guard's savepoint (depth > 0)
  ResultCode m_opened = ERROR_database_error;
  bool m_active = false;                      // opened, neither committed nor rolled back yet
  std::vector<std::function<void()>> m_undo;  // memory steps to take back on rollback
};

// Held by an object whose memory changes register undo steps: a step it
// registers does nothing once the object is gone, as a manager made for one
// change (a deploy writes permissions through one) may go before the
// transaction around it ends. A copy is another object with a lifetime of
// its own.
class UndoLifetime {
 public:
  UndoLifetime() = default;
  UndoLifetime(const UndoLifetime&) {}
  // Nothing is copied (each object keeps its own token), so assigning an
  // object to itself is as harmless as any other assignment.
  // NOLINTNEXTLINE(bugprone-unhandled-self-assignment)
  UndoLifetime& operator=(const UndoLifetime&) { return *this; }

  // DatabaseTransaction::undoOnRollback on the process-wide database, for as
  // long as this object lives.
  void undoOnRollback(std::function<void()> undo) const;

 private:
  std::shared_ptr<const char> m_alive = std::make_shared<const char>(0);
};
