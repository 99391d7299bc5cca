/*
 * Builds the closing error line from the code's low 16 bits, which also choose its text.
 */
#include "common/net/command_reply.h"

#include "common/ids/error_codes.h"
#include "common/text/command_builder.h"

std::string CommandReply::message() const { return getErrorMessageText(wireCode()); }

uint32_t CommandReply::refusedPermission() const {
  if (wireCode() != ERROR_insufficient_client_permissions) return 0;
  // An explicit failedPermission wins over the one in the code, even when it is 0.
  return failedPermission.value_or(code.refusedPermission());
}

// Grant ids such as 0x8001 still fit; kInvalidPermissionId would be cut to 65535.
uint16_t CommandReply::wireFailedPermission() const { return static_cast<uint16_t>(refusedPermission()); }

std::string CommandReply::resultLine() const {
  CommandBuilder line("error");
  line.addUShort("id", wireCode());
  line.addKeyValue("msg", message(), true);
  if (!extraMessage.empty()) line.addKeyValue("extra_msg", extraMessage, true);
  if (!returnCode.empty()) line.addKeyValue("return_code", returnCode, true);
  if (wireCode() == ERROR_insufficient_client_permissions) line.addUShort("failed_permid", wireFailedPermission());
  return line.str();
}
