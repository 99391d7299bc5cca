// The file operations of a virtual server on a real database, channel tree
// and file-transfer service: gates, storage paths, transfers started through
// the operations, listings, deletes, renames, stops and end reports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "common/chanclients/chanclients.h"
#include "common/chanclients/client.h"
#include "common/crypt/common_crypt_functions.h"
#include "common/filetransfer/file_manager.h"
#include "common/ids/permission_ids.h"
#include "server/permissions/permission_manager.h"
#include "server/virtualserver/filetransfer/file_transfer_operations.h"
#include "server/manager/virtualservermanager.h"
#include "server/recording_receive.h"
#include "server/virtualserver_fixture.h"
#include "support/free_port.h"

namespace {

// A ServerQuery transfer that started: its closing line is the transfer's own.
bool startedAndAnswered(ResultCode result) { return result == ERROR_ok && result.isAnswered(); }

using namespace std::chrono_literals;

// Ids 5 and 6 join the server as ServerQuery clients and 7 as a voice client. The literal texts
// "clid=5", "admin5" and "(id:5)" expected further down are built from kClient, so changing its
// value breaks them.
constexpr uint16_t kClient = 5;
constexpr uint16_t kOtherClient = 6;
constexpr uint16_t kVoiceClient = 7;
// Both query clients carry this unique id. The name under which an upload to "/avatar" is stored
// is derived from it with uidToLetterId.
constexpr const char* kUniqueId = "abcdefghijABCDEFGHIJ0123456=";

// Sends the key and the bytes to the port and waits for the server to close.
void transferOverPort(uint16_t port, const std::string& key, const std::string& bytes) {
  // A failed ASSERT in this helper leaves only the helper, not the calling test, which then fails
  // at its own wait for the stored file.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // Key and payload go out in one send, so the service has to cut the key off the front and treat
  // the rest of the same read as file content.
  const std::string all = key + bytes;
  ASSERT_EQ(send(fd, all.data(), all.size(), MSG_NOSIGNAL), static_cast<ssize_t>(all.size()));
  // Closing only the write half tells the service that no more bytes follow, while the read half
  // stays open so that poll can notice the server's close.
  shutdown(fd, SHUT_WR);
  // End of stream counts as readable, so poll returns when the server closes, or after 20 s. Its
  // result is not looked at; a timeout shows in the caller's later checks.
  pollfd ready{fd, POLLIN, 0};
  poll(&ready, 1, 20000);
  close(fd);
}

// Asks the condition every 5 ms for up to 20 s and once more after the deadline, so a change
// during the last sleep still counts. The condition runs many times and beside the service's own
// work, so it must take the locks it needs and have no side effects.
template <typename Condition>
bool eventually(Condition condition) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Runs the file operations against a real manager and file service on a loopback port. Rights do
// not come from the database: invoker() answers permission questions from the permissions map, so
// a test changes a right by editing the map. What the server sends to the two query clients lands
// in receive, what it sends to the voice client in voiceReceive.
class FileTransferOperations : public vstest::VirtualServerDatabase {
 protected:
  void SetUp() override {
    VirtualServerDatabase::SetUp();
    // When the base could not be prepared, server and manager stay null; TearDown therefore checks
    // the server before stopping it.
    if (!ready()) return;
    manager = std::make_unique<VirtualServerManager>(io);
    // The port is kept in a member because the start lines that clients receive must name it.
    ftPort = freeLoopbackPort(SOCK_STREAM);
    const uint64_t unlimited = ~uint64_t{0};
    ASSERT_EQ(manager->startFileManager(dir.str() + "/files", {"127.0.0.1"}, ftPort, unlimited, unlimited), 0u);
    server = VirtualServer::create(io, serverId, initialProperties(), manager.get(), port, loopbackHandler());
    // Waits that the server makes through this function end at once, so they cost the tests no
    // time.
    server->setPauseFunction([](std::chrono::milliseconds) {});
    ASSERT_EQ(initStored(*server), ERROR_ok);
    cid = server->chanClients()->getDefaultChannelID();
    // The second argument is a connection id. The 7 here has nothing to do with kVoiceClient,
    // which has the same value.
    addQueryClient(kClient, 7);
    addQueryClient(kOtherClient, 8);
    VirtualServerBase::OnlineClient voice(9, "voiceUid=", cid, false);
    voice.nickname = "talker";
    voice.transmission = &voiceReceive;
    {
      // The client table is changed under the server lock; the block gives the lock back before
      // the rest of the set-up.
      VirtualServerBase::ServerLock lock(*server);
      server->addClient(kVoiceClient, voice);
    }
    // The rights a test starts from. A name that is not in the map reads as 0, so a needed power
    // such as i_ft_needed_file_upload_power demands nothing until a test adds it.
    permissions = {{"i_ft_file_upload_power", 75},
                   {"i_ft_file_download_power", 75},
                   {"i_ft_file_browse_power", 75},
                   {"i_ft_file_delete_power", 75},
                   {"i_ft_file_rename_power", 75},
                   {"i_ft_directory_create_power", 75},
                   {"i_ft_quota_mb_upload_per_client", -1},
                   {"i_ft_quota_mb_download_per_client", -1},
                   {"b_ft_transfer_list", 1}};
  }
  // The order matters: the server was created with a raw pointer to the manager, so it is stopped
  // and released first, then the manager. The base goes last because its io and directory serve
  // both of them.
  void TearDown() override {
    if (server) server->stop();
    server.reset();
    manager.reset();
    VirtualServerDatabase::TearDown();
  }

  // The client id doubles as the database id, which is why a log line can name client 5 as
  // 'admin5'(id:5). Every query client added here shares one unique id and one recorder, so a test
  // can't tell from receive alone which of them was addressed.
  void addQueryClient(uint16_t clientId, uint64_t connectionId) {
    VirtualServerBase::OnlineClient client(clientId, kUniqueId, cid, true);
    client.nickname = "admin" + std::to_string(clientId);
    client.transmission = &receive;
    client.connectionId = connectionId;
    VirtualServerBase::ServerLock lock(*server);
    server->addClient(clientId, client);
  }

  // The lambda looks into the map at the moment of each question, so a later edit also reaches an
  // invoker made earlier. It ignores the channel argument: a right has the same value in every
  // channel. It captures this and must not outlive the fixture.
  FileTransferInvoker invoker(uint16_t clientId = kClient) {
    return {clientId, [this](uint32_t id, std::optional<uint64_t>) {
              const auto found = permissions.find(getPermissionName(id));
              return found == permissions.end() ? 0 : found->second;
            }};
  }
  // With cid 1 and the name "a" this gives <base>/channel_1/a. The name comes without a leading
  // slash, unlike the paths in the requests.
  std::string channelFile(const std::string& name) const {
    return fileBase() + "/channel_" + std::to_string(cid) + "/" + name;
  }
  void writeChannelFile(const std::string& name, const std::string& content) const {
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before the next operation runs.
    std::ofstream(channelFile(name), std::ios::binary) << content;
  }
  // A file that can't be opened reads as an empty string, so comparing with non-empty content also
  // proves that the file exists.
  std::string readChannelFile(const std::string& name) const {
    std::ifstream in(channelFile(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The texts sent to the first client, waiting until `count` are there.
  std::vector<std::string> sentTexts(size_t count) {
    // A timeout is not reported here. The caller gets whatever has arrived and has to check the
    // size before it indexes the result.
    eventually([&] { return receive.texts().size() >= count; });
    return receive.texts();
  }
  // Builds a request with client transfer id 1 and overwriting allowed, so an existing file of the
  // same name is no reason for a refusal. A test that starts several transfers has to set other
  // ids.
  FileUploadRequest upload(const std::string& name, uint64_t size, uint64_t channel) {
    FileUploadRequest request;
    request.clientftfid = 1;
    request.name = name;
    request.size = size;
    request.cid = channel;
    request.overwrite = true;
    return request;
  }

  std::unique_ptr<VirtualServerManager> manager;
  std::shared_ptr<VirtualServer> server;
  // The recorders are declared after the server and would be destroyed before it. TearDown
  // releases the server explicitly, so they still exist while it stops and addresses its clients.
  RecordingReceive receive{false};
  RecordingReceive voiceReceive{true};
  uint16_t ftPort = 0;
  uint64_t cid = 0;
  std::map<std::string, int32_t> permissions;
};

TEST_P(FileTransferOperations, UploadThroughTheCommandSideThenListAndReport) {
  // The 5000 bytes reappear as size=5000 in the listing below; change both together.
  const std::string bytes(5000, 'z');
  ASSERT_TRUE(
      startedAndAnswered(fileTransferInitUpload(*server, invoker(), upload("/t.bin", bytes.size(), cid), "127.0.0.1")));
  // A started query transfer yields two texts, the start line and then the closing error line.
  // They may arrive after the call returns, hence the wait.
  const std::vector<std::string> start = sentTexts(2);
  ASSERT_EQ(start.size(), 2u);
  std::smatch match;
  // The server is new for this test, so its first transfer has serverftfid=1. The only group in
  // the pattern captures the key.
  ASSERT_TRUE(std::regex_match(start[0], match,
                               std::regex("clientftfid=1 serverftfid=1 ftkey=(\\S+) port=" + std::to_string(ftPort) +
                                          " ip=127.0.0.1 seekpos=0 proto=0")))
      << start[0];
  EXPECT_EQ(start[1], "error id=0 msg=ok");
  std::string key = match[1];
  // Query lines escape a slash as backslash and slash. The key has to be sent raw, so "ab\/c"
  // becomes "ab/c" first; without this step a key with a slash would be longer than 32 characters
  // and not match.
  key = std::regex_replace(key, std::regex("\\\\/"), "/");
  ASSERT_EQ(key.size(), 32u);

  transferOverPort(ftPort, key, bytes);
  // The whole content is compared, so a file that is still being written doesn't end the wait. The
  // end report is waited for separately, as it need not be queued at the moment the last byte is
  // stored.
  ASSERT_TRUE(eventually([&] { return readChannelFile("t.bin") == bytes; }));
  ASSERT_TRUE(eventually([&] { return manager->queuedFileTransferEvents(serverId) == 1; }))
      << "the end report reaches the manager's queue";

  receive.clear();
  FileListRequest list{cid, "", "/", std::nullopt};
  ASSERT_EQ(fileTransferGetFileList(*server, invoker(), list), ERROR_ok);
  ASSERT_EQ(receive.texts().size(), 1u) << "the finished line goes to voice clients only";
  // The four backslashes in the source are two in the pattern and match one in the text, since the
  // path "/" is sent escaped too.
  EXPECT_TRUE(std::regex_match(receive.texts()[0], std::regex("cid=" + std::to_string(cid) +
                                                              " path=\\\\/ name=t.bin size=5000 "
                                                              "datetime=\\d+ type=1")))
      << receive.texts()[0];
}

// Feeds finished-transfer events straight to the delivery function, without a socket. It checks
// two things apart: the byte counter grows whatever the status is, while a line to the client
// depends on the status and on whether the transfer had been announced.
TEST_P(FileTransferOperations, EndReportsCountBytesAndTellTheClientUnlessComplete) {
  const struct {
    uint32_t status;
    bool beforeAnnouncement;
    // The texts expected at the query client; an empty list means silence. The reported size
    // depends on the status: an invalid size reports the position reached (300), an existing file
    // the full size (4000).
    std::vector<std::string> lines;
  } cases[] = {
      {ERROR_file_transfer_complete, false, {}},
      {ERROR_lost_file_transfer_connection, false, {}},  // a voice-only line: not for this query client
      {ERROR_invalid_file_size,
       true,
       {"clientftfid=9 status=2057 msg=invalid\\sfile\\ssize size=300", "error id=0 msg=ok"}},
      {ERROR_file_already_exists,
       true,
       {"clientftfid=9 status=2050 msg=file\\salready\\sexists size=4000", "error id=0 msg=ok"}},
  };
  // The counter adds up over the cases, so it must read 120, 240, 360 and 480 in turn. Counting
  // the position of 300 instead of the 120 bytes moved would already fail at the first case.
  uint64_t counted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    receive.clear();
    // Reached file position 300, of which 120 bytes moved in this transfer.
    FileTransferEvent event{c.status, "", 4000, 300, kClient, 9, false, c.beforeAnnouncement, 120};
    deliverFileTransferResult(*server, event);
    counted += 120;
    EXPECT_EQ(receive.texts(), c.lines);
    EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_uploaded), counted);
  }
  // No client with id 99 was added. The event is marked as a download, so the download counter is
  // the one to look at; the upload counter already holds the bytes of the cases above.
  FileTransferEvent gone{ERROR_lost_file_transfer_connection, "", 0, 300, 99, 9, true, false};
  deliverFileTransferResult(*server, gone);
  EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded), 0u)
      << "a client that left counts nothing";
}

TEST_P(FileTransferOperations, UploadGates) {
  // The quota counts in units of 1048576 bytes. With a quota of 1, an upload of 1048576 bytes is
  // refused because reaching the limit counts as exceeding it, and one of 1048575 bytes starts.
  const uint64_t MiB = 1048576;
  const struct {
    const char* name;
    std::map<std::string, int32_t> extra;
    std::string path;
    uint64_t size;
    // True puts the request in the default channel, false in channel 0, where avatars and icons
    // are kept.
    bool channelFile;
    uint32_t status;  // 0: the transfer starts
  } cases[] = {
      {"client quota reached exactly", {{"i_ft_quota_mb_upload_per_client", 1}}, "/q.bin", MiB, true, 2069},
      {"client quota not reached", {{"i_ft_quota_mb_upload_per_client", 1}}, "/q.bin", MiB - 1, true, 0},
      {"upload power below the need", {{"i_ft_needed_file_upload_power", 76}}, "/p.bin", 10, true, 2568},
      {"avatar at the limit", {{"i_client_max_avatar_filesize", 100}}, "/avatar", 100, false, 0},
      {"avatar one byte over", {{"i_client_max_avatar_filesize", 100}}, "/avatar", 101, false, 2565},
      {"avatar without limit", {{"i_client_max_avatar_filesize", -1}}, "/avatar", 1 << 30, false, 0},
      {"icon without b_icon_manage", {{"i_max_icon_filesize", -1}}, "/icon_1", 10, false, 2568},
      {"icon with b_icon_manage", {{"b_icon_manage", 1}, {"i_max_icon_filesize", -1}}, "/icon_1", 10, false, 0},
      {"other internal file", {}, "/secret", 10, false, 1538},
      {"path leaving the channel", {}, "/../x.bin", 10, true, 2054},
  };
  int key = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto saved = permissions;
    // The extras replace or extend the base rights for one call. The saved copy is put back right
    // after it, so no case sees the rights of the one before.
    for (const auto& [name, value] : c.extra) permissions[name] = value;
    receive.clear();
    FileUploadRequest request = upload(c.path, c.size, c.channelFile ? cid : 0);
    // Each case gets its own client transfer id, so an earlier transfer can't be taken for the
    // current one.
    request.clientftfid = static_cast<uint16_t>(++key);
    const ResultCode result = fileTransferInitUpload(*server, invoker(), request, "127.0.0.1");
    permissions = saved;
    if (c.status == 0) {
      EXPECT_TRUE(startedAndAnswered(result));
      const auto texts = sentTexts(2);
      ASSERT_FALSE(texts.empty());
      EXPECT_NE(texts[0].find("serverftfid="), std::string::npos) << texts[0];
      // The service works on its own threads, so looking up transfers and finishing them happens
      // under its mutex.
      LockGuard<Mutex> lock(manager->fileManager()->mutex());
      ResultCode error = 0;
      // Walks the low server transfer ids instead of parsing the id from the start line. Transfers
      // finished in earlier cases are passed over because they are no longer INITIALISING.
      for (uint16_t id = 1; id <= 32; ++id)
        if (auto* entry = manager->fileManager()->findTransfer(id, error))
          if (entry->transfer->state() == filetransfer::File_Transfer_State::INITIALISING)
            entry->transfer->finish(ERROR_file_transfer_canceled, true);  // keep the client below its ten
    } else {
      // A refusal also returns ERROR_ok. The reason travels in a status line, which is there when
      // the call returns, so no wait is needed.
      EXPECT_EQ(result, ERROR_ok);
      ASSERT_EQ(receive.texts().size(), 1u);
      EXPECT_NE(receive.texts()[0].find("status=" + std::to_string(c.status)), std::string::npos) << receive.texts()[0];
    }
  }
}

TEST_P(FileTransferOperations, AvatarsAreStoredUnderTheOwnersName) {
  // The function fills these three. logFlag starts as true so that the check below shows the
  // avatar path clearing it.
  std::string relative, directory;
  bool logFlag = true;
  // The name after "/avatar_" is ignored on an upload: the file gets the letter form of the
  // uploader's own unique id, so nobody can store an avatar for someone else this way.
  ASSERT_EQ(resolveFileStoragePath(*server, kClient, 0, "/avatar_somebodyelse", relative, directory, logFlag,
                                   FileOperationKind::Upload),
            ERROR_ok);
  unsigned int error = 0;
  EXPECT_EQ(relative, "/avatar_" + uidToLetterId(kUniqueId, &error));
  EXPECT_EQ(directory, fileBase() + "/internal");
  EXPECT_FALSE(logFlag);
  ASSERT_EQ(resolveFileStoragePath(*server, kClient, 0, "/icon_42", relative, directory, logFlag,
                                   FileOperationKind::Download),
            ERROR_ok);
  EXPECT_EQ(directory, fileBase() + "/internal/icons");
  EXPECT_EQ(
      resolveFileStoragePath(*server, kClient, 99999, "/x", relative, directory, logFlag, FileOperationKind::Download),
      ERROR_invalid_channelid);
  // Channel 0 takes no new directories, and the refusal has the same code as an unknown channel.
  EXPECT_EQ(resolveFileStoragePath(*server, kClient, 0, "/dir", relative, directory, logFlag,
                                   FileOperationKind::CreateDirectory),
            ERROR_invalid_channelid);
}

TEST_P(FileTransferOperations, DeleteRenameAndCreateDirectory) {
  // "a" and "c" exist and "b" does not, so the list further down breaks in its middle.
  writeChannelFile("a", "1");
  writeChannelFile("c", "3");
  EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {cid, "", {"/"}}), ERROR_invalid_file_path);
  // Paths are deleted in order up to the first failure and nothing is restored: "/a" is gone, "/b"
  // fails, "/c" is not reached.
  EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {cid, "", {"/a", "/b", "/c"}}), ERROR_invalid_file_path);
  EXPECT_FALSE(std::filesystem::exists(channelFile("a"))) << "deleted before the failure";
  EXPECT_TRUE(std::filesystem::exists(channelFile("c"))) << "after the failure, kept";

  EXPECT_EQ(fileTransferCreateDir(*server, invoker(), {cid, "", "/dir"}), ERROR_ok);
  EXPECT_EQ(fileTransferCreateDir(*server, invoker(), {cid, "", "/dir"}), ERROR_file_already_exists);
  // An existing directory blocks a rename, while an existing file is replaced, as the rename of
  // "/c" to "/target" shows below.
  EXPECT_EQ(fileTransferRenameFile(*server, invoker(), {cid, "", std::nullopt, "", "/c", "/dir"}),
            ERROR_file_already_exists);
  writeChannelFile("target", "old");
  // The source has to be checked before the target is touched, or the old content would be lost in
  // a rename that fails.
  EXPECT_EQ(fileTransferRenameFile(*server, invoker(), {cid, "", std::nullopt, "", "/missing", "/target"}),
            ERROR_file_input_output_error);
  EXPECT_EQ(readChannelFile("target"), "old");
  EXPECT_EQ(fileTransferRenameFile(*server, invoker(), {cid, "", std::nullopt, "", "/c", "/target"}), ERROR_ok);
  EXPECT_EQ(readChannelFile("target"), "3");
  EXPECT_EQ(fileTransferRenameFile(*server, invoker(), {cid, "", std::nullopt, "", "/target", "/../../escape"}),
            ERROR_invalid_file_path);
  // The delete power is 75 and now faces a need of 100. The file exists, so the refusal can come
  // only from the rights.
  permissions["i_ft_needed_file_delete_power"] = 100;
  EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {cid, "", {"/target"}}), ERROR_insufficient_client_permissions);
}

// Deleting another client's avatar, named by its unique id (blanks around
// the name are dropped), removes the file, clears the owner's avatar flag
// and names the owner in the log; an owner the server doesn't know is
// refused after the delete.
TEST_P(FileTransferOperations, DeletedAvatarClearsTheOwnersFlag) {
  const std::string ownerUid = "ownerUniqueIdentifier012345=";
  const uint16_t owner = vstest::addTreeClient(*server, cid, "owner", ownerUid);
  {
    VirtualServerBase::ServerLock lock(*server);
    // Any non-empty value will do; it lets the later check see that the flag was cleared.
    server->chanClients()->getClient(owner)->setTextVariable(client_prop::client_flag_avatar, "abc");
  }
  unsigned int error = 0;
  const std::string avatarFile = fileBase() + "/internal/avatar_" + uidToLetterId(ownerUid, &error);
  ASSERT_EQ(error, 0u);
  // An output stream doesn't create directories, so without this line the avatar file would not
  // come into being.
  std::filesystem::create_directories(fileBase() + "/internal");
  std::ofstream(avatarFile) << "png";
  permissions["b_client_avatar_delete_other"] = 1;
  server->setVariableAsBool(server_prop::virtualserver_log_client, true);

  EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {0, "", {"/avatar_" + ownerUid + "  "}}), ERROR_ok);
  EXPECT_FALSE(std::filesystem::exists(avatarFile));
  // The database id is copied out under the lock because the log line checked after the block has
  // to name it.
  uint64_t ownerDatabaseId = 0;
  {
    VirtualServerBase::ServerLock lock(*server);
    const Client* ownerClient = server->chanClients()->getClient(owner);
    EXPECT_EQ(ownerClient->getVariableAsString(client_prop::client_flag_avatar), "");
    ownerDatabaseId = ownerClient->getDatabaseID();
  }
  EXPECT_EQ(
      log.count("avatar deleted from 'owner'(id:" + std::to_string(ownerDatabaseId) + "), by client 'admin5'(id:5)",
                LOG_INFO),
      1u);

  // This avatar belongs to a unique id that no client has. The call reports an error although the
  // file is gone, so a caller can't conclude from the error that nothing was deleted.
  const std::string strangerUid = "strangerUniqueIdentifier012=";
  const std::string strangerFile = fileBase() + "/internal/avatar_" + uidToLetterId(strangerUid, &error);
  std::ofstream(strangerFile) << "png";
  EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {0, "", {"/avatar_" + strangerUid}}), ERROR_invalid_clientid);
  EXPECT_FALSE(std::filesystem::exists(strangerFile));
}

// Deleting an icon takes its id (unsigned, so above 2^31 too) off the
// server, the groups, the channels and the clients that showed it; another
// icon's settings stay, and names without a usable id change nothing.
TEST_P(FileTransferOperations, DeletedIconLeavesNothingPointingAtIt) {
  constexpr uint32_t kIcon = 3000000000u;
  constexpr uint32_t kOtherIcon = 77;
  // Permission values are signed 32-bit numbers, so 3000000000 is stored as 3000000000 -
  // 4294967296 = -1294967296. The clean-up has to recognise the icon in both forms.
  const auto iconSetting = static_cast<int32_t>(kIcon);
  const auto iconPermission = static_cast<int32_t>(getPermissionIdByName("i_icon_id"));
  const uint16_t owner = vstest::addTreeClient(*server, cid, "owner", "ownerUniqueIdentifier012345=");
  PermissionManager& perms = server->permissionManager();
  uint64_t ownerDatabaseId = 0;
  uint64_t serverGroup = 0, channelGroup = 0;
  {
    // The icon is put in every place that iconHeld reads below. A place added to one of the two
    // has to be added to the other, or the test stops covering it.
    VirtualServerBase::ServerLock lock(*server);
    Client* ownerClient = server->chanClients()->getClient(owner);
    ownerDatabaseId = ownerClient->getDatabaseID();
    ownerClient->setVariableAsUInt64(client_prop::client_icon_id, kIcon);
    server->setVariableAsUInt64(server_prop::virtualserver_icon_id, kIcon);
    serverGroup = server->getVariableAsUInt64(server_prop::virtualserver_default_server_group);
    channelGroup = server->getVariableAsUInt64(server_prop::virtualserver_default_channel_group);
    ASSERT_EQ(perms.serverGroupAddPerm(serverGroup, iconPermission, iconSetting), ERROR_ok);
    ASSERT_EQ(perms.channelGroupAddPerm(channelGroup, iconPermission, iconSetting), ERROR_ok);
    ASSERT_EQ(perms.clientPerms().addClientPerm(ownerDatabaseId, {iconPermission, iconSetting, false, false}),
              ERROR_ok);
    ASSERT_EQ(perms.channelClientPerms().addChannelClientPerm(cid, ownerDatabaseId,
                                                              {iconPermission, iconSetting, false, false}),
              ERROR_ok);
    server->chanClients()->getChannel(cid)->setVariableAsUInt64(channel_prop::channel_icon_id, kIcon);
    ASSERT_EQ(perms.channelPerms().addChannelPerm(cid, {iconPermission, iconSetting, false, false}), ERROR_ok);
  }
  // Takes the server lock itself and reads properties and permissions into one list, so a single
  // comparison covers all places and a difference shows by its position.
  const auto iconHeld = [&] {
    VirtualServerBase::ServerLock lock(*server);
    return std::vector<int64_t>{
        static_cast<int64_t>(server->getVariableAsUInt64(server_prop::virtualserver_icon_id)),
        perms.getServerGroupPermission(serverGroup, static_cast<uint32_t>(iconPermission)),
        perms.getChannelGroupPermission(channelGroup, static_cast<uint32_t>(iconPermission)),
        perms.getClientIconId(ownerDatabaseId),
        perms.getChannelClientIconId(ownerDatabaseId, cid),
        perms.getChannelPermission(cid, iconPermission),
        static_cast<int64_t>(server->chanClients()->getClient(owner)->getVariableAsUInt64(client_prop::client_icon_id)),
        static_cast<int64_t>(
            server->chanClients()->getChannel(cid)->getVariableAsUInt64(channel_prop::channel_icon_id)),
    };
  };
  // Taken from the server rather than written out, because the same icon reads as unsigned in the
  // properties and may read as signed in the permissions.
  const std::vector<int64_t> before = iconHeld();
  permissions["b_icon_manage"] = 1;
  std::filesystem::create_directories(fileBase() + "/internal/icons");
  // In turn: no id at all, an id that is no number, zero, and the id of another icon. Each file
  // exists and is deleted with success, yet no setting may change.
  for (const std::string& name :
       std::vector<std::string>{"/icon_", "/icon_abc", "/icon_0", "/icon_" + std::to_string(kOtherIcon)}) {
    std::ofstream(fileBase() + "/internal/icons" + name) << "png";
    EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {0, "", {name}}), ERROR_ok) << name;
    EXPECT_EQ(iconHeld(), before) << name;
  }

  std::ofstream(fileBase() + "/internal/icons/icon_" + std::to_string(kIcon)) << "png";
  EXPECT_EQ(fileTransferDeleteFile(*server, invoker(), {0, "", {"/icon_" + std::to_string(kIcon)}}), ERROR_ok);
  // Zero stands for no icon in the properties as well as for a permission that is no longer set.
  EXPECT_EQ(iconHeld(), std::vector<int64_t>(before.size(), 0));
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find("removing i_icon_id"), std::string::npos) << line.text;
}

TEST_P(FileTransferOperations, StopEndsOnlyTheClientsOwnTransfer) {
  ASSERT_TRUE(startedAndAnswered(fileTransferInitUpload(*server, invoker(), upload("/s.bin", 10, cid), "127.0.0.1")));
  // Waits for both start lines before clearing, so that a late one can't turn up among the texts
  // checked next.
  sentTexts(2);
  receive.clear();
  FileStopRequest stop{1, 1, true};
  // Another client naming the right ids gets ERROR_ok and a cancelled status line, while the
  // transfer goes on untouched. The line is found in receive because both query clients share that
  // recorder.
  EXPECT_EQ(fileTransferStop(*server, invoker(kOtherClient), stop), ERROR_ok);
  ASSERT_EQ(receive.texts().size(), 1u);
  EXPECT_EQ(receive.texts()[0], "clientftfid=1 status=2066 msg=file\\stransfer\\scanceled size=0");
  filetransfer::FileManager& service = *manager->fileManager();
  // Looks the transfer up under the service's mutex and uses the entry unchecked, so it suits only
  // a transfer the service still knows. A finished one is still found by its id, as the second use
  // shows.
  const auto stateOf = [&] {
    LockGuard<Mutex> lock(service.mutex());
    ResultCode error = 0;
    return service.findTransfer(1, error)->transfer->state();
  };
  EXPECT_EQ(stateOf(), filetransfer::File_Transfer_State::INITIALISING);
  EXPECT_EQ(fileTransferStop(*server, invoker(), stop), ERROR_ok);
  EXPECT_EQ(stateOf(), filetransfer::File_Transfer_State::FINISHED);
  EXPECT_FALSE(std::filesystem::exists(channelFile("s.bin"))) << "the partial upload was deleted";
  // The finished transfer can still be looked up but no longer counts as running, so the list is
  // empty. Client id 0 is refused before it comes to that.
  EXPECT_EQ(fileTransferList(*server, invoker()), ERROR_database_empty_result_set);
  EXPECT_EQ(fileTransferList(*server, invoker(0)), ERROR_invalid_clientid);
}

TEST_P(FileTransferOperations, VoiceClientsGetNamedStartAndStatusLines) {
  // Here the plain ERROR_ok is expected, without the answered mark that a query transfer carries,
  // because a voice client gets a notify line and no closing line.
  ASSERT_EQ(fileTransferInitUpload(*server, invoker(kVoiceClient), upload("/v.bin", 10, cid), "127.0.0.1"), ERROR_ok);
  ASSERT_TRUE(eventually([&] { return !voiceReceive.texts().empty(); }));
  EXPECT_TRUE(std::regex_match(voiceReceive.texts()[0],
                               std::regex("notifystartupload clientftfid=1 serverftfid=1 ftkey=\\S+ port=" +
                                          std::to_string(ftPort) + " ip=127.0.0.1 seekpos=0 proto=0")))
      << voiceReceive.texts()[0];
  EXPECT_EQ(voiceReceive.texts().size(), 1u) << "no closing line for a voice client";

  voiceReceive.clear();
  // This path would resolve to "/b" inside the channel and is refused all the same: a ".." step is
  // enough, wherever it leads.
  EXPECT_EQ(fileTransferInitUpload(*server, invoker(kVoiceClient), upload("/a/../b", 10, cid), "127.0.0.1"), ERROR_ok);
  ASSERT_EQ(voiceReceive.texts().size(), 1u);
  EXPECT_EQ(voiceReceive.texts()[0],
            "notifystatusfiletransfer clientftfid=1 status=2054 msg=invalid\\sfile\\spath size=0");

  voiceReceive.clear();
  // A download from 180 that got to 300: the client is told the position,
  // the counters take the 120 bytes sent.
  FileTransferEvent lost{ERROR_lost_file_transfer_connection, "", 0, 300, kVoiceClient, 9, true, false, 120};
  deliverFileTransferResult(*server, lost);
  ASSERT_EQ(voiceReceive.texts().size(), 1u);
  EXPECT_EQ(voiceReceive.texts()[0],
            "notifystatusfiletransfer clientftfid=9 status=2063 msg=lost\\sfile\\stransfer\\sconnection size=300");
  EXPECT_EQ(server->getVariableAsUInt64(server_prop::virtualserver_month_bytes_downloaded), 120u);
}

TEST_P(FileTransferOperations, TransferListShowsRunningTransfers) {
  // No bytes are sent to the port, so the transfer stays in its first state and the list shows
  // sizedone=0 and status=0.
  ASSERT_TRUE(startedAndAnswered(fileTransferInitUpload(*server, invoker(), upload("/l.bin", 10, cid), "127.0.0.1")));
  sentTexts(2);
  receive.clear();
  ASSERT_EQ(fileTransferList(*server, invoker()), ERROR_ok);
  ASSERT_EQ(receive.texts().size(), 1u);
  EXPECT_TRUE(std::regex_match(
      receive.texts()[0], std::regex("clid=5 path=\\S+channel_" + std::to_string(cid) +
                                     " name=l.bin size=10 sizedone=0 clientftfid=1 serverftfid=1 sender=0 status=0 "
                                     "current_speed=\\S+ average_speed=\\S+ runtime=\\d+")))
      << receive.texts()[0];
  // A name taken out of the map reads as 0, which withdraws the right.
  permissions.erase("b_ft_transfer_list");
  EXPECT_EQ(fileTransferList(*server, invoker()), ERROR_insufficient_client_permissions);
}

// Runs the suite on the first schema backend only.
INSTANTIATE_TEST_SUITE_P(Sqlite, FileTransferOperations, ::testing::Values(dbtest::kSchemaBackends[0]),
                         dbtest::backendName);

}  // namespace
