#pragma once
// What a statement does to the transaction of its connection, read from its
// first words: BEGIN or START opens one; COMMIT, END, ROLLBACK and ABORT end
// it (ROLLBACK TO a savepoint leaves it open). A plug-in that opens a
// replacement for a broken connection needs to know: a statement of a
// transaction that was lost with the old connection must not run on its own.

namespace kl3plugin {

enum class TransactionWord { None, Begin, End };

TransactionWord transactionWord(const char* statement);
// Whether the statement is a COMMIT (or END): an end that keeps the work.
bool commitsTransaction(const char* statement);

}  // namespace kl3plugin
