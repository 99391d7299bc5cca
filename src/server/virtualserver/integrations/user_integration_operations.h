#pragma once
// What the integration commands ask of a virtual server's user
// integrations: add, delete and list integrations and their actions for the
// invoking client. The operations check the rights, store the change and
// send the invoker its reply, into which they copy `returnCode`.
//
// Threads: called on the server's strand.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"

class UserIntegrationOperations {
 public:
  virtual ~UserIntegrationOperations() = default;

  virtual ResultCode integrationAdd(uint16_t invokerId, const std::string& integrationId, uint32_t type,
                                    const std::string& userInfo, const std::string& returnCode) = 0;
  virtual ResultCode integrationDelete(uint16_t invokerId, const std::string& integrationId,
                                       const std::string& returnCode) = 0;
  virtual ResultCode integrationList(uint16_t invokerId, const std::string& returnCode) = 0;
  virtual ResultCode integrationActionAdd(uint16_t invokerId, const std::string& integrationId, uint32_t responseType,
                                          const std::string& responseValue, uint32_t action,
                                          const std::string& actionParameter, const std::string& returnCode) = 0;
  virtual ResultCode integrationActionDelete(uint16_t invokerId, uint64_t actionId) = 0;
  virtual ResultCode integrationActionList(uint16_t invokerId, const std::string& returnCode) = 0;
};
