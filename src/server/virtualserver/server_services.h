#pragma once
// What a virtual server asks of the process that hosts it: the host's
// callbacks, the random source, the country lookup, the API-key store and
// the file services. The manager of the virtual servers implements it; code
// of a virtual server sees only this, so it does not depend on the manager.
//
// Threads: the implementation outlives every server that holds it; each
// function may be called from any thread (what the returned services allow
// is written at their own declarations).

#include <memory>

class CountryLookup;
class Query_Api_Key_Manager;
class RandomNumberSlot;
struct KL3ServerCallbacks;
namespace filetransfer {
class FileManager;
class HTTP_FileTransfer_Manager;
}  // namespace filetransfer

class ServerServices {
 public:
  // The host program's callbacks (channel created, talking started, ...).
  virtual const KL3ServerCallbacks& hostCallbacks() const = 0;
  // The process's random source (privilege keys, transfer keys, snapshot salts).
  virtual RandomNumberSlot& randomGenerator() = 0;
  // The country of a peer address.
  virtual CountryLookup& countryLookup() = 0;
  // The ServerQuery API-key store; may be empty.
  virtual std::shared_ptr<Query_Api_Key_Manager> apiKeys() = 0;
  // The file-transfer service; null when there is none.
  virtual filetransfer::FileManager* fileManager() = 0;
  // The external HTTP file service's settings; null when there are none.
  virtual std::shared_ptr<const filetransfer::HTTP_FileTransfer_Manager> httpFileTransferManager() const = 0;

 protected:
  // Not deleted through this interface: the host owns its implementation.
  ~ServerServices() = default;
};
