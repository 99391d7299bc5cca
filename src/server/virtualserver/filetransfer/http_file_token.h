#pragma once
// ftgetchannelfilehttptoken: what a client may do in the external HTTP file
// service for one channel, its avatar or the server icons, signed into a
// token by the manager's HTTP file-transfer issuer and sent to the client as
// notifychannelfilehttptoken with the service's address.
//
// Threads: takes the server's ServerLock for the whole call.

#include <cstdint>
#include <string>

#include "common/ids/result_code.h"
#include "server/virtualserver/filetransfer/file_transfer_requests.h"

class VirtualServer;

// Either a channel with its password, or a special store (`scid`: 1 avatars,
// 2 icons) when `scid` is set.
struct HttpTokenTarget {
  uint64_t cid = 0;
  std::string cpw;
  std::optional<int32_t> scid;
};

// 0 after the notification was sent; ERROR_invalid_clientid, ERROR_invalid_channelid, ERROR_invalid_channel_flags,
// ERROR_invalid_channel_password or the issuer's code (ERROR_file_transfer_storage_class_invalid for a storage class
// the settings do not define), nothing sent.
ResultCode getChannelFileHttpToken(VirtualServer& server, const FileTransferInvoker& invoker,
                                   const HttpTokenTarget& target, const std::string& returnCode);
