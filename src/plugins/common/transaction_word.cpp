#include "plugins/common/transaction_word.h"

#include <cctype>
#include <string>

namespace kl3plugin {
namespace {

// The next word of the text at c, in capitals; c moves past it.
std::string nextWord(const char*& c) {
  std::string word;
  while (*c != '\0' && std::isspace(static_cast<unsigned char>(*c))) ++c;
  for (; std::isalpha(static_cast<unsigned char>(*c)); ++c)
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*c))));
  return word;
}

}  // namespace

TransactionWord transactionWord(const char* statement) {
  if (statement == nullptr) return TransactionWord::None;
  const char* c = statement;
  const std::string word = nextWord(c);
  if (word == "BEGIN" || word == "START") return TransactionWord::Begin;
  // "ROLLBACK TO [SAVEPOINT] name" goes back to a savepoint; the
  // transaction stays open.
  if (word == "ROLLBACK" || word == "ABORT") return nextWord(c) == "TO" ? TransactionWord::None : TransactionWord::End;
  if (word == "COMMIT" || word == "END") return TransactionWord::End;
  return TransactionWord::None;
}

bool commitsTransaction(const char* statement) {
  if (statement == nullptr) return false;
  const char* c = statement;
  const std::string word = nextWord(c);
  return word == "COMMIT" || word == "END";
}

}  // namespace kl3plugin
