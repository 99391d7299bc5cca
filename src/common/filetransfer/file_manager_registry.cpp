// The file-transfer registry: registering uploads and downloads under keys,
// the instance / server / client limits, the per-server entries with their
// bandwidth nodes and rate rings, the transfers' handlers, the end reports,
// and the lookups and limits the commands use.

#include <boost/asio/post.hpp>
#include <filesystem>

#include "common/filetransfer/file_manager.h"
#include "common/ids/error_codes.h"
#include "thread/mutex.h"

namespace filetransfer {

using commonlib::Sending_Side;

namespace {

// Registers transfers, counts them against the limits and undoes both when they end. initDownload
// and initUpload check, reserve a slot, take an id and enter the transfer under its key; the file
// then opens and onTransferReady announces it. The end comes in two steps: onTransferFinished
// gives back the slot and posts the report, and onTransferReleased later frees the key and the id.
// The public operations lock m_mutex themselves, while the finish and release handlers expect it
// held. The remaining calls look up, list, cancel or interrupt entries, or manage the servers they
// belong to.
bool isRunning(const File_Transfer& transfer) {
  return transfer.state() == File_Transfer_State::INITIALISING || transfer.state() == File_Transfer_State::TRANSFERRING;
}

// A storage path without "." or doubled separators and without a trailing
// separator (but "/" stays), so that equal places compare equal.
std::string normalStoragePath(const std::string& path) {
  // Works on the text alone, without touching the disk: "/files//a/./b/" becomes "/files/a/b/" and
  // then "/files/a/b". A ".." is folded away as well, and symbolic links are not followed.
  std::string text = std::filesystem::path(path).lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Whether the file is `top` itself or lies somewhere below it.
bool isAtOrBelow(const std::string& file, const std::string& top) {
  const std::string filePath = normalStoragePath(file);
  const std::string topPath = normalStoragePath(top);
  // A file path shorter than `top` already fails here, which keeps the index in the next line
  // within bounds.
  if (filePath.compare(0, topPath.size(), topPath) != 0) return false;
  // A shared prefix is not enough. For the top "/srv/ab" the file "/srv/abc" has 'c' at index 7
  // and is refused, while "/srv/ab/c" has '/' there and matches. The root ends in the separator
  // itself, so "/" matches "/a".
  return filePath.size() == topPath.size() || topPath.back() == '/' || filePath[topPath.size()] == '/';
}

std::string storagePathOf(const File_Transfer& transfer) {
  // Joined without a separator, so the directory has to bring its own at the end.
  return transfer.immutable().directory + transfer.immutable().name;
}

// Raises each of the two limits on its own, so a low value in one direction leaves the other as
// given.
bandwidth::Pair withFloor(const bandwidth::Pair& limits) {
  return {std::max(limits[0], bandwidth::kMinimumLimit), std::max(limits[1], bandwidth::kMinimumLimit)};
}

}  // namespace

// Tests the limits before raising any count, so a refusal leaves nothing to undo. The three counts
// go up together here and come down together in onTransferFinished.
bool FileManager::reserveTransferSlot(uint64_t serverId, uint16_t clientId) {
  if (m_transferCount >= kInstanceTransferLimit) return false;
  const auto server = m_servers.find(serverId);
  if (server == m_servers.end()) return false;
  ServerEntry& entry = *server->second;
  if (entry.transferCount >= kServerTransferLimit) return false;
  auto client = entry.clients.find(clientId);
  // Client entries exist only while the client has transfers. A new one starts at 0 and needs no
  // limit check; a client that already has 10 is refused the next.
  if (client == entry.clients.end()) {
    auto created = std::make_unique<ClientEntry>();
    created->stats.init(m_clock());
    // Rates add up along this chain, from client to server to instance; the entry must therefore
    // not outlive the server's.
    created->stats.setParent(&entry.stats);
    client = entry.clients.emplace(clientId, std::move(created)).first;
  } else if (client->second->transferCount >= kClientTransferLimit) {
    return false;
  }
  ++client->second->transferCount;
  ++entry.transferCount;
  ++m_transferCount;
  return true;
}

// Compares directory and name as given, without normalStoragePath, so callers must spell the same
// file the same way. Ended transfers still in the map do not count.
std::shared_ptr<File_Transfer> FileManager::findRunningTransfer(const std::string& directory, const std::string& name,
                                                                uint64_t serverId, Sending_Side side) const {
  for (const auto& [id, entry] : m_transfersById) {
    if (entry.serverId != serverId) continue;
    const File_Transfer_Immutable_Info& info = entry.transfer->immutable();
    if (info.sending_side == side && isRunning(*entry.transfer) && info.directory == directory && info.name == name)
      return entry.transfer;
  }
  return nullptr;
}

// The handlers get the id rather than the entry and look it up themselves, so they return quietly
// when the entry is gone.
std::shared_ptr<File_Transfer> FileManager::makeTransfer(std::shared_ptr<const File_Transfer_Immutable_Info> info,
                                                         bool quickFinish, std::shared_ptr<File_Transfer> linkedUpload,
                                                         uint16_t clientTransferId) {
  return File_Transfer::create(
      m_files, m_mutex, std::move(info),
      [this](uint16_t id, uint32_t code) REQUIRES(m_mutex) { onTransferFinished(id, code); },
      [this](uint16_t id) REQUIRES(m_mutex) { onTransferReleased(id); }, m_deferredJobs, quickFinish,
      std::move(linkedUpload), clientTransferId, m_clock);
}

uint16_t FileManager::enterTransfer(const std::string& key, std::shared_ptr<File_Transfer> transfer,
                                    const std::string& clientIp, uint64_t serverId, uint16_t clientId) {
  // Read before the pointer is moved into the entry on the next line.
  const uint16_t id = transfer->immutable().server_transfer_id;
  m_transfersById[id] = TransferEntry{std::move(transfer), clientIp, serverId, clientId, key, true};
  // One occurrence for this transfer, even if the address is listed already: admitConnection
  // grants as many waiting places as there are occurrences.
  m_expectedIps.insert(clientIp);
  wakeTick();
  return id;
}

ResultCode FileManager::initDownload(const std::string& directory, const std::string& name, uint64_t serverId,
                                     uint16_t clientId, const std::string& clientIp, uint16_t clientTransferId,
                                     uint64_t seekPosition, const std::string& key, ReadyCallback ready,
                                     bool quickFinish) {
  LockGuard<Mutex> lock(m_mutex);
  if (m_freeTransferIds.empty()) return ERROR_invalid_file_transfer_id;
  if (m_servers.count(serverId) == 0) return ERROR_invalid_server_connection_handler_id;
  // Only looked at here. The id leaves the stack once the slot is reserved, so a refusal in
  // between does not lose it.
  const uint16_t id = m_freeTransferIds.back();
  // The key alone leads a connection to its transfer, so two live entries must not share one. A
  // key stays taken until its transfer is released, not just until it ends.
  if (m_idsByKey.count(key) != 0) return ERROR_invalid_file_transfer_id;
  if (!reserveTransferSlot(serverId, clientId)) return ERROR_file_transfer_limit_reached;
  m_idsByKey[key] = id;
  m_freeTransferIds.pop_back();
  auto info = std::make_shared<File_Transfer_Immutable_Info>(
      File_Transfer_Immutable_Info{id, name, directory, false, false, Sending_Side::LOCAL_IS_SENDING});
  // If the same file is still being uploaded, the download is linked to that upload; otherwise the
  // link is null.
  auto transfer =
      makeTransfer(info, quickFinish, findRunningTransfer(directory, name, serverId, Sending_Side::REMOTE_IS_SENDING),
                   clientTransferId);
  enterTransfer(key, transfer, clientIp, serverId, clientId);
  // The callback locks the mutex that is held here, so it must not run inside this call. It owns a
  // reference that keeps the transfer alive until the file is open. ERROR_ok therefore says that
  // the transfer is registered, not that its file could be opened.
  transfer->open_for_sending(
      [this, transfer, seekPosition, ready = std::move(ready)](auto, File_Transfer_Mutable_Info) {
        onTransferReady(transfer, true, seekPosition, ready);
      });
  return ERROR_ok;
}

ResultCode FileManager::initUpload(const std::string& directory, const std::string& name, uint64_t serverId,
                                   uint16_t clientId, const std::string& clientIp, UploadMode mode,
                                   uint16_t clientTransferId, uint64_t size, const std::string& key,
                                   ReadyCallback ready, bool quickFinish) {
  // Needs no shared state and so comes before the lock.
  if (mode.overwrite && mode.resume) return ERROR_overwrite_excludes_resume;
  LockGuard<Mutex> lock(m_mutex);
  if (m_freeTransferIds.empty()) return ERROR_invalid_file_transfer_id;
  if (m_servers.count(serverId) == 0) return ERROR_invalid_server_connection_handler_id;
  // Two uploads writing one file would mix their bytes. The test and the registration happen under
  // one lock, so two simultaneous requests cannot both pass.
  if (findRunningTransfer(directory, name, serverId, Sending_Side::REMOTE_IS_SENDING)) return ERROR_file_already_in_use;
  // An overwrite empties the file in place, under the reader of a running
  // download, which would then send the old bytes up to there and the new
  // ones after. It waits for the download as for another upload. (Writing
  // beside the file and renaming it over at the end would let it go on, but
  // an interrupted overwrite could then no longer be resumed under its name,
  // the file would take its room twice, and a crash would leave the stray
  // beside it.) A resume writes only behind what the download reads.
  if (mode.overwrite && findRunningTransfer(directory, name, serverId, Sending_Side::LOCAL_IS_SENDING))
    return ERROR_file_already_in_use;
  const uint16_t id = m_freeTransferIds.back();
  if (m_idsByKey.count(key) != 0) return ERROR_invalid_file_transfer_id;
  if (!reserveTransferSlot(serverId, clientId)) return ERROR_file_transfer_limit_reached;
  // From here to the end of the call nothing returns early, so the key, the id and the slot are
  // either all taken or all left alone.
  m_idsByKey[key] = id;
  m_freeTransferIds.pop_back();
  auto info = std::make_shared<File_Transfer_Immutable_Info>(
      File_Transfer_Immutable_Info{id, name, directory, mode.overwrite, mode.resume, Sending_Side::REMOTE_IS_SENDING});
  auto transfer = makeTransfer(info, quickFinish, nullptr, clientTransferId);
  enterTransfer(key, transfer, clientIp, serverId, clientId);
  transfer->open_for_receiving(mode,
                               [this, transfer, size, ready = std::move(ready)](auto, File_Transfer_Mutable_Info) {
                                 onTransferReady(transfer, false, size, ready);
                               });
  return ERROR_ok;
}

// `value` is the seek position of a download and the announced size of an upload.
void FileManager::onTransferReady(const std::shared_ptr<File_Transfer>& transfer, bool download, uint64_t value,
                                  const ReadyCallback& ready) {
  UniqueLock<Mutex> lock(m_mutex);
  const bool accepted = download ? transfer->set_start_position(value) : transfer->set_expected_size(value);
  // A refused position or size ends the matter here: the client is not told to connect.
  if (!accepted) return;
  // Copied under the lock, since the counters may change as soon as it is released.
  const File_Transfer_Mutable_Info copy = transfer->mutableInfo();
  const auto entry = m_transfersById.find(transfer->immutable().server_transfer_id);
  // The transfer may have been ended and released while its file was opening.
  if (entry == m_transfersById.end()) return;
  // Cleared before the lock is released, so an end that comes from now on is reported as one after
  // the announcement.
  entry->second.pendingAnnouncement = false;
  // `ready` may call public operations of this class, which lock the same plain mutex.
  lock.unlock();
  if (ready) ready(transfer->immutableShared(), copy);
}

// Runs with the mutex held, inside the call that ends the transfer. The entry, its key and its id
// stay until onTransferReleased.
void FileManager::onTransferFinished(uint16_t transferId, uint32_t code) {
  const auto found = m_transfersById.find(transferId);
  if (found == m_transfersById.end()) return;
  TransferEntry& entry = found->second;
  // Not empty means that no client has connected, so the expected address is still listed and has
  // to be taken back, once for this transfer.
  if (!entry.clientIp.empty()) {
    if (const auto expected = m_expectedIps.find(entry.clientIp); expected != m_expectedIps.end())
      m_expectedIps.erase(expected);
    entry.clientIp.clear();
  }
  const File_Transfer_Mutable_Info& info = entry.transfer->mutableInfo();
  const bool isDownload = entry.transfer->immutable().sending_side == Sending_Side::LOCAL_IS_SENDING;
  // A download from position 1000 that sent 500 bytes reports 1500 here and 500 as moved. An
  // upload refused because the file exists reports 0, so the size of the existing file does not
  // pass for progress.
  const uint64_t reachedSize = isDownload ? info.position : code == ERROR_file_already_exists ? 0 : info.disk_size;
  // A transfer may be ended twice; its slot is given back only once.
  if (!entry.slotReleased) {
    entry.slotReleased = true;
    // Detached first, because the client entry whose rates may be this parent can be destroyed
    // just below.
    entry.transfer->stats().setParent(nullptr);
    if (const auto server = m_servers.find(entry.serverId); server != m_servers.end()) {
      if (const auto client = server->second->clients.find(entry.clientId); client != server->second->clients.end()) {
        if (--client->second->transferCount == 0) server->second->clients.erase(client);
        --server->second->transferCount;
      }
    }
    // Outside the look-ups, so the instance count comes down even if the server or client entry is
    // missing.
    --m_transferCount;
  }
  const bool beforeAnnouncement = entry.pendingAnnouncement;
  entry.pendingAnnouncement = false;
  // Posted rather than called, because the mutex is held here and the sink must run without it.
  // The values are copied, as the entry may be gone by then. A second end posts a second report,
  // with beforeAnnouncement false.
  boost::asio::post(m_io, [this, transferId, code, diskSize = info.disk_size, serverId = entry.serverId,
                           clientId = entry.clientId, clientTransferId = info.client_transfer_id, isDownload,
                           reachedSize, moved = info.transferred, beforeAnnouncement] {
    m_sink(transferId, code, getErrorMessageText(code), diskSize, serverId, clientId, clientTransferId, isDownload,
           reachedSize, moved, beforeAnnouncement);
  });
}

void FileManager::onTransferReleased(uint16_t transferId) {
  const auto found = m_transfersById.find(transferId);
  if (found == m_transfersById.end()) return;
  // The key is read from the entry, so it has to be erased before the entry is.
  m_idsByKey.erase(found->second.key);
  m_transfersById.erase(found);
  // Goes to the top of the stack, so the id released last is the next one handed out.
  m_freeTransferIds.push_back(transferId);
}

void FileManager::addVirtualServer(uint64_t serverId) {
  LockGuard<Mutex> lock(m_mutex);
  // Adding a known server again changes nothing: its limits, rates and transfers stay.
  if (m_servers.count(serverId) != 0) return;
  auto entry = std::make_unique<ServerEntry>();
  // The entry sits behind a pointer, so the addresses of its node and rates stay fixed when the
  // map grows.
  entry->node.set_parent(this);
  entry->stats.init(m_clock());
  entry->stats.setParent(&m_stats);
  m_servers.emplace(serverId, std::move(entry));
}

void FileManager::removeVirtualServer(uint64_t serverId) {
  LockGuard<Mutex> lock(m_mutex);
  const auto server = m_servers.find(serverId);
  if (server == m_servers.end()) return;
  // Has to come before the entry goes: ending the transfers lowers this server's counts and erases
  // its clients through m_servers. The iterator stays valid because those handlers do not erase
  // servers.
  interruptTransfersWhere([serverId](const TransferEntry& entry) { return entry.serverId == serverId; });
  server->second->node.set_parent(nullptr);
  m_servers.erase(server);
}

void FileManager::setInstanceBandwidthLimits(const bandwidth::Pair& limits) {
  LockGuard<Mutex> lock(m_mutex);
  set_limit(withFloor(limits));
}

ResultCode FileManager::setServerBandwidthLimits(uint64_t serverId, const bandwidth::Pair& limits) {
  LockGuard<Mutex> lock(m_mutex);
  const auto server = m_servers.find(serverId);
  if (server == m_servers.end()) return ERROR_invalid_server_connection_handler_id;
  server->second->node.set_limit(withFloor(limits));
  return ERROR_ok;
}

// An unknown server sets the error and yields default rates; `error` is written either way.
bandwidth::BandwidthRates FileManager::getServerStats(uint64_t serverId, int64_t nowNs, ResultCode& error) {
  LockGuard<Mutex> lock(m_mutex);
  const auto server = m_servers.find(serverId);
  if (server == m_servers.end()) {
    error = ERROR_invalid_server_connection_handler_id;
    return {};
  }
  error = ERROR_ok;
  return server->second->stats.compute(nowNs);
}

bandwidth::BandwidthRates FileManager::getClientStats(uint16_t clientId, uint64_t serverId, int64_t nowNs,
                                                      ResultCode& error) {
  LockGuard<Mutex> lock(m_mutex);
  const auto server = m_servers.find(serverId);
  if (server == m_servers.end()) {
    error = ERROR_invalid_server_connection_handler_id;
    return {};
  }
  error = ERROR_ok;
  const auto client = server->second->clients.find(clientId);
  // Not an error: a client's entry goes with its last transfer, so a missing one means that
  // nothing is running.
  if (client == server->second->clients.end()) return {};
  return client->second->stats.compute(nowNs);
}

// The items share ownership, so a transfer may end or be released after the return while the
// caller still holds it. clientIp is empty for those whose client has connected.
std::vector<TransferListItem> FileManager::listTransfers(uint64_t serverId) {
  LockGuard<Mutex> lock(m_mutex);
  std::vector<TransferListItem> items;
  for (const auto& [id, entry] : m_transfersById)
    if (entry.serverId == serverId && isRunning(*entry.transfer))
      items.push_back({entry.transfer, entry.clientIp, entry.serverId, entry.clientId});
  return items;
}

std::map<std::string, File_Transfer_Mutable_Info> FileManager::collectActiveFiles(uint64_t serverId,
                                                                                  const std::string& directory) {
  LockGuard<Mutex> lock(m_mutex);
  std::map<std::string, File_Transfer_Mutable_Info> files;
  for (const auto& [id, entry] : m_transfersById) {
    const File_Transfer_Immutable_Info& info = entry.transfer->immutable();
    if (entry.serverId != serverId || info.sending_side != Sending_Side::REMOTE_IS_SENDING ||
        !isRunning(*entry.transfer))
      continue;
    const std::string path = info.directory + info.name;
    // A plain text prefix, so `directory` must end with its separator. With "/srv/a/" the path
    // "/srv/a/sub/f" is listed as "sub/f"; with "/srv/a" the path "/srv/ab/f" would match too.
    if (path.compare(0, directory.size(), directory) != 0) continue;
    files.emplace(path.substr(directory.size()), entry.transfer->mutableInfo());
  }
  return files;
}

// The answer describes the moment of the call; the lock is released on return, and a new transfer
// may start afterwards.
bool FileManager::isPathInUse(uint64_t serverId, const std::string& path) const {
  LockGuard<Mutex> lock(m_mutex);
  for (const auto& [id, entry] : m_transfersById)
    if (entry.serverId == serverId && isRunning(*entry.transfer) && isAtOrBelow(storagePathOf(*entry.transfer), path))
      return true;
  return false;
}

void FileManager::interruptTransfersBelow(uint64_t serverId, const std::string& path) {
  LockGuard<Mutex> lock(m_mutex);
  // No test for running transfers is needed, as interruptTransfer skips those that have ended.
  interruptTransfersWhere([&](const TransferEntry& entry) {
    return entry.serverId == serverId && isAtOrBelow(storagePathOf(*entry.transfer), path);
  });
}

// The pointer leads into the map, so it is good only while the caller keeps the mutex and the
// transfer is not released. Ended transfers not yet released are found as well.
const TransferEntry* FileManager::findTransfer(uint16_t transferId, ResultCode& error) const {
  const auto found = m_transfersById.find(transferId);
  error = found == m_transfersById.end() ? ERROR_invalid_file_transfer_id : ERROR_ok;
  return found == m_transfersById.end() ? nullptr : &found->second;
}

bool FileManager::cancelTransfer(uint16_t transferId, uint64_t serverId, uint16_t clientId, bool deleteFile) {
  LockGuard<Mutex> lock(m_mutex);
  const auto found = m_transfersById.find(transferId);
  if (found == m_transfersById.end()) return false;
  const TransferEntry& entry = found->second;
  // A transfer of another client or server gets the same answer as an unknown id.
  if (entry.serverId != serverId || entry.clientId != clientId) return false;
  const File_Transfer_State state = entry.transfer->state();
  if (state != File_Transfer_State::INITIALISING && state != File_Transfer_State::TRANSFERRING) return false;
  const bool upload = entry.transfer->immutable().sending_side == commonlib::Sending_Side::REMOTE_IS_SENDING;
  // Kept alive across the call: the end runs the registry's handlers.
  std::shared_ptr<File_Transfer> transfer = entry.transfer;
  // The file of a download is the stored original, so `deleteFile` has no effect there.
  transfer->finish(ERROR_file_transfer_canceled, deleteFile && upload);
  return true;
}

// The pointer stays good until removeVirtualServer destroys the entry, so it must not be kept
// beyond the caller's lock.
ServerEntry* FileManager::findVirtualServer(uint64_t serverId, ResultCode& error) {
  const auto found = m_servers.find(serverId);
  error = found == m_servers.end() ? ERROR_invalid_server_connection_handler_id : ERROR_ok;
  return found == m_servers.end() ? nullptr : found->second.get();
}

}  // namespace filetransfer
