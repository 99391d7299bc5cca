/*
 * Ties result codes to std::error_code through one shared category, and prints a result as its
 * number and text.
 */
#include "common/ids/result_code.h"

#include <ostream>

namespace {

class ServerErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "kl3server"; }
  std::string message(int code) const override { return getErrorMessageText(static_cast<uint32_t>(code)); }
};

}  // namespace

const std::error_category& serverErrorCategory() noexcept {
  // Categories compare by address, so every errorCode() has to refer to this one object.
  static const ServerErrorCategory category;
  return category;
}

std::error_code ResultCode::errorCode() const noexcept {
  return std::error_code(static_cast<int>(m_code), serverErrorCategory());
}

void PrintTo(const ResultCode& result, std::ostream* out) { *out << result.code() << " (" << result.message() << ")"; }
