/*
 * Fills two revocation lists from database rows, refreshes them by HTTPS downloads and hands each
 * successful download back to the database. start has to come first, because it sets the I/O
 * context and the settings that buildList and stopDownloads read. Download results arrive through
 * two callbacks that meet in onDownload; identity results also go on to the manager. stopDownloads
 * takes this apart in order: refreshes, HTTP clients, expiry timer, then a wait for the queued
 * handlers.
 */
#include "server/instance/serverlib_revocation.h"

#include <future>

#include <boost/asio/post.hpp>

#include "common/multipurposesingleton.h"
#include "common/variables/start_parameters.h"
#include "crypto/certificate_root_key.h"
#include "identity/revoke_cache.pb.h"
#include "log/log.h"
#include "server/database/channel_statements.h"

namespace {
constexpr const char* kChannel = "ServerLibPriv";
constexpr int32_t kRequestTimeoutSeconds = 10;
// Scales a list's last success from seconds to the manager's nanoseconds: 1,700,000,000 s becomes
// 1.7e18, below the signed 64-bit limit of about 9.22e18.
constexpr int64_t kNsPerSecond = 1000000000;
}  // namespace

HostAndPort getHttpProxySetting() {
  const std::string text =
      MultiPurposeSingleton::instance().startParameters().getVariableAsString(start_param::http_proxy);
  HostAndPort proxy = splitHostPort(text);
  // Returns a fresh value so that a host split off without a port is dropped too.
  if (proxy.port == 0) return {};
  return proxy;
}

std::unique_ptr<Revocation_List_HTTP_Get_Data_Korv_Native_Http> makeRevocationListTransport(boost::asio::io_context& io,
                                                                                            const HostAndPort& proxy,
                                                                                            const std::string& caFile) {
  return std::make_unique<Revocation_List_HTTP_Get_Data_Korv_Native_Http>(
      std::make_unique<native_http::Http_Client>(io, proxy.host, proxy.port, kRequestTimeoutSeconds, caFile));
}

std::unique_ptr<Get_Revocation_List_HTTP> makeRevocationListDownloader(
    const std::string& url, std::unique_ptr<IRevocation_List_HTTP_Get_Data> transport,
    const kl3cert::PublicKey& trustRoot, RevocationClock clock) {
  return std::make_unique<Get_Revocation_List_HTTP>(url, std::move(transport), trustRoot, std::move(clock));
}

// The callbacks capture this, so downloads must end while the lists and the manager still exist;
// members are destroyed only after this body.
ServerLibRevocation::~ServerLibRevocation() { stopDownloads(); }

void ServerLibRevocation::start(boost::asio::io_context& io, RevocationSettings settings) {
  m_io = &io;
  m_settings = std::move(settings);
  // Created before either refresh starts, since an identity callback may already run inside
  // startRefresh and reports to the manager.
  m_manager = std::make_unique<Myklid_Manager>(io, Myklid_Manager::kValiditySeconds, m_settings.clock);

  Revoke_List& certificates = m_lists->certificates;
  buildList(certificates, kCertificatePath, kRevocationCertificates,
            [this](bool success, uint32_t failures) { onCertificateRevocationDownload(success, failures); });
  certificates.startRefresh();

  Revoke_List& identities = m_lists->identities;
  // True also when the database answered but holds no earlier success; only a failed query gives
  // false and leaves the manager without an initial state.
  const bool read = buildList(identities, kIdentityPath, kRevocationAccounts, [this](bool success, uint32_t failures) {
    onIdentityRevocationDownload(success, failures);
  });
  // After a failed read the first download decides.
  if (read) m_manager->setInitialState(identities.lastSuccess() * kNsPerSecond);
  identities.startRefresh();
}

bool ServerLibRevocation::buildList(Revoke_List& list, const char* path, int32_t listType,
                                    Revoke_List::OnDownload onDownload) {
  if (!m_settings.host.empty()) {
    try {
      auto transport = makeRevocationListTransport(*m_io, m_settings.proxy, m_settings.caFile);
      auto downloader = makeRevocationListDownloader("https://" + m_settings.host + path, std::move(transport),
                                                     kl3cert::rootPublicKey(), m_settings.clock);
      // Last step of the try block: if building the transport or the downloader throws, the list
      // stays unconfigured, the error is logged and the stored rows are still loaded below.
      list.configure(*m_io, std::move(downloader), std::move(onDownload), Revoke_List::kRetryIntervalSeconds,
                     Revoke_List::kMaximumDelaySeconds, m_settings.clock);
    } catch (const std::exception& error) {
      logMessage(std::string("revocation list download unavailable: ") + error.what(), LOG_ERROR, kChannel, 0);
    }
  }
  const auto [code, stored] = dbListRevocations(listType);
  if (code != 0) {
    logMessage("failed to load revocation list from cache: " + std::to_string(code.code()), LOG_INFO, kChannel, 0);
    return false;
  }
  // A last success of 0 means that no download was ever stored, so the list is left as it is.
  if (stored.last_download_success() != 0) list.loadCachedData(stored);
  return true;
}

void ServerLibRevocation::onCertificateRevocationDownload(bool success, uint32_t failures) {
  onDownload(m_lists->certificates, kRevocationCertificates, success, failures);
}

void ServerLibRevocation::onIdentityRevocationDownload(bool success, uint32_t failures) {
  Revoke_List& identities = m_lists->identities;
  onDownload(identities, kRevocationAccounts, success, failures);
  if (m_manager) m_manager->on_list_download(success, failures, identities.lastSuccess() * kNsPerSecond);
}

void ServerLibRevocation::onDownload(Revoke_List& list, int32_t listType, bool success, uint32_t failures) {
  if (success) {
    // A failed store keeps the rows of the previous success; the next
    // success tries again.
    if (const ResultCode stored = dbInsertRevocationsBulk(listType, list.toCachedData()); stored.failed())
      logMessage(std::string("unable to store the downloaded revocation list: ") + stored.message(), LOG_WARNING,
                 kChannel, 0);
    return;
  }
  logMessage("failed to download revocation list - count: " + std::to_string(failures), LOG_INFO, kChannel, 0);
}

void ServerLibRevocation::stopDownloads() {
  // Nothing was posted if start never ran, and a destructor that follows an explicit stop returns
  // here.
  if (m_stopped || m_io == nullptr) return;
  m_stopped = true;
  m_lists->certificates.stop();
  m_lists->identities.stop();
  // No reply callback starts once the clients are gone.
  m_lists->identities.releaseDownloader();
  m_lists->certificates.releaseDownloader();
  // The expiry timer belongs to the I/O thread: cancel it there, then let
  // the cancelled waits run before anything is freed.
  Myklid_Manager* manager = m_manager.get();
  // The handler holds a plain pointer to the manager, which m_manager keeps alive while drain
  // waits for the handler to run.
  boost::asio::post(*m_io, [manager] {
    if (manager != nullptr) manager->cancelExpiry();
  });
  drain();
}

// Must not run on the I/O thread, which would then wait for a handler that only it can run.
// Example: cancelExpiry runs in round one and queues the cancelled waits; the second marker is
// posted after that, so it runs behind them.
void ServerLibRevocation::drain() {
  // Two rounds: handlers that the first round's work queued run in the second.
  for (int round = 0; round < 2; ++round) {
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    boost::asio::post(*m_io, [&done] { done.set_value(); });
    // A stopped context runs no handlers, so waiting for the marker would never end.
    if (m_io->stopped()) return;
    ran.wait();
  }
}
