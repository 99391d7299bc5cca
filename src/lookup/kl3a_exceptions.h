#pragma once
// Exceptions of the announcer's socket layer and byte buffer. Only the
// address record (bad host or port texts) and buffer reads past the end
// raise them; socket failures are results, never exceptions.

#include <cstdint>
#include <exception>
#include <string>

class KL3AException : public std::exception {
 public:
  explicit KL3AException(std::string message) : m_Message(std::move(message)) {}
  const char* what() const noexcept override { return m_Message.c_str(); }

 private:
  std::string m_Message;
};

class KL3ANetworkException : public KL3AException {
 public:
  explicit KL3ANetworkException(std::string message, int32_t code = 0)
      : KL3AException(std::move(message)), m_Code(code) {}
  int32_t code() const { return m_Code; }

 private:
  int32_t m_Code;
};

class KL3AIOBufferException : public KL3AException {
 public:
  using KL3AException::KL3AException;
};
