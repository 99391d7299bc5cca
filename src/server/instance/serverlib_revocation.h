#pragma once
// The revocation lists of the server library and the identity-feature
// switch: built at start (each list filled from its stored rows, then its
// refresh started), kept stored after every successful download, and
// stopped before the database goes.
//
// The lists are downloaded from https://<revocation_host>/revocation-
// certificates and .../revocation-mykorvalinkid; with revocation_host empty
// there is no transport and no request: the lists hold what the database
// stored.
//
// Threads: start, stopDownloads and the destructor run on the thread that
// starts and stops the library. The on-download callbacks run on the helper
// I/O thread (or, for a first download refused at once, on the starting
// thread) and write to the database synchronously.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "common/host_port.h"
#include "identity/myklid_management.h"
#include "identity/revocation_clock.h"
#include "identity/revocation_download.h"
#include "identity/revoke_list.h"

// The proxy of the start parameter http_proxy: host and port, or an empty
// host with port 0 (no proxy) when the value does not split into both.
HostAndPort getHttpProxySetting();

// A transport with an HTTP client of its own (time-out 10 s) on `io`.
std::unique_ptr<Revocation_List_HTTP_Get_Data_Korv_Native_Http> makeRevocationListTransport(boost::asio::io_context& io,
                                                                                            const HostAndPort& proxy,
                                                                                            const std::string& caFile);

std::unique_ptr<Get_Revocation_List_HTTP> makeRevocationListDownloader(
    const std::string& url, std::unique_ptr<IRevocation_List_HTTP_Get_Data> transport,
    const kl3cert::PublicKey& trustRoot, RevocationClock clock = {});

struct RevocationSettings {
  std::string host;  // empty: no download
  HostAndPort proxy;
  std::string caFile;
  RevocationClock clock;
};

class ServerLibRevocation {
 public:
  static constexpr const char* kCertificatePath = "/revocation-certificates";
  static constexpr const char* kIdentityPath = "/revocation-mykorvalinkid";

  ServerLibRevocation() = default;
  ~ServerLibRevocation();
  ServerLibRevocation(const ServerLibRevocation&) = delete;
  ServerLibRevocation& operator=(const ServerLibRevocation&) = delete;

  // Builds the manager and both lists on `io`, loads the stored rows and
  // starts the refresh (the first downloads may start from here).
  void start(boost::asio::io_context& io, RevocationSettings settings);
  // Stops both refreshes, destroys the HTTP clients and waits until the I/O
  // thread has run everything queued for the lists and the manager; after
  // it nothing touches the database. Safe to call twice.
  void stopDownloads();

  const RevocationLists* lists() const { return m_lists.get(); }
  RevocationLists* lists() { return m_lists.get(); }
  Myklid_Manager* manager() { return m_manager.get(); }

  void onCertificateRevocationDownload(bool success, uint32_t failures);
  void onIdentityRevocationDownload(bool success, uint32_t failures);

 private:
  // Steps shared by both lists; false when the stored copy could not be read.
  bool buildList(Revoke_List& list, const char* path, int32_t listType, Revoke_List::OnDownload onDownload);
  void onDownload(Revoke_List& list, int32_t listType, bool success, uint32_t failures);
  void drain();

  boost::asio::io_context* m_io = nullptr;
  RevocationSettings m_settings;
  // Holder of the lists given to the virtual servers; built first so it
  // exists for them while the lists fill.
  std::unique_ptr<RevocationLists> m_lists = std::make_unique<RevocationLists>();
  std::unique_ptr<Myklid_Manager> m_manager;
  bool m_stopped = false;
};
