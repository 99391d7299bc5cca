/*
 * Without an override, asking for the protocol logs at critical level.
 */
#include "common/net/generic_socket_data.h"

#include "log/log.h"

int32_t GenericSocketData::get_protocol() const {
  logMessage("GenericSocketData::get_protocol() called", LOG_CRITICAL, "", 0);
  return 2;
}
