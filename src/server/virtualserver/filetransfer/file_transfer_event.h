#pragma once
// The end of one file transfer as the file-transfer service reports it: the
// manager queues it from the service's threads, its tick hands it to the
// server's file-transfer side (deliverFileTransferResult).

#include <cstdint>
#include <string>

// The end of one file transfer, queued for the tick to hand to its server
// (the server id is the queue's key).
struct FileTransferEvent {
  uint32_t status = 0;
  std::string message;
  uint64_t size = 0;         // the file's size on disk
  uint64_t transferred = 0;  // the file position reached
  uint16_t clientId = 0;
  uint16_t clientTransferId = 0;    // the client's own id of the transfer
  bool download = false;            // the server sent the file
  bool beforeAnnouncement = false;  // ended before the client was told the transfer may start
  uint64_t moved = 0;               // the bytes this transfer sent or received
};
