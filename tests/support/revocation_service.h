#pragma once
// A loopback HTTPS revocation service for tests: tests/identity/
// revocation_test_server.py with a test CA, answering from files the test
// writes (see the script), and a signer whose chains name its host.

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/test_servers.h"
#include "support/revocation_signer.h"
#include "support/temp_dir.h"

namespace revocation_test {

class RevocationService {
 public:
  // `tlsVersion` "1.2" or "1.3" pins the protocol version the service
  // offers; empty offers both. Its certificate names 127.0.0.1 as an IP
  // address entry.
  explicit RevocationService(const std::string& tlsVersion = "") {
    m_ok = makeCertificates(m_dir.path(), "", "127.0.0.1");
    const std::filesystem::path script = httpTestSourceDir().parent_path() / "identity" / "revocation_test_server.py";
    std::vector<std::string> args{"--dir",  m_dir.path().string(),
                                  "--cert", (m_dir.path() / "server.crt").string(),
                                  "--key",  (m_dir.path() / "server.key").string()};
    if (!tlsVersion.empty()) args.insert(args.end(), {"--tls", tlsVersion});
    m_server = std::make_unique<PythonServer>(args, script);
  }

  bool ok() const { return m_ok && m_server->port() != 0; }
  // "127.0.0.1:<port>": the host text of the URLs (the port is part of it).
  std::string host() const { return "127.0.0.1:" + std::to_string(m_server->port()); }
  std::string url(const std::string& path) const { return "https://" + host() + path; }
  std::string caFile() const { return (m_dir.path() / "ca.crt").string(); }
  const RevocationSigner& signer() const { return m_signer; }

  // What `path` answers from now on.
  void serve(const std::string& path, int status, const std::vector<std::string>& headers, const std::string& body) {
    const std::filesystem::path base = m_dir.path() / path.substr(1);
    write(base.string() + ".status", std::to_string(status));
    std::string lines;
    for (const std::string& header : headers) lines += header + "\n";
    write(base.string() + ".headers", lines);
    write(base.string() + ".body", body);
    std::filesystem::remove(base.string() + ".hang");
  }
  // A signed list of `keys` for this host with the cache-control `cacheControl` (none when empty).
  void serveList(const std::string& path, const std::vector<std::string>& keys, const std::string& cacheControl,
                 LinkSpec link = {}) {
    if (link.type == 1 && link.address.empty()) link.address = host();
    const SignedList list = m_signer.sign(RevocationSigner::body(keys), link);
    std::vector<std::string> headers{"X-Test-KL3-Signature: " + list.signature,
                                     "X-Test-KL3-Certificate: " + list.certificate};
    if (!cacheControl.empty()) headers.push_back("Cache-Control: " + cacheControl);
    serve(path, 200, headers, list.body);
  }
  // `path` reads the request and never answers.
  void hang(const std::string& path) { write((m_dir.path() / path.substr(1)).string() + ".hang", ""); }
  // How many requests of `path` arrived.
  size_t requests(const std::string& path) const {
    std::ifstream in(m_dir.path() / "requests.log");
    size_t count = 0;
    for (std::string line; std::getline(in, line);) count += line == path ? 1 : 0;
    return count;
  }

 private:
  static void write(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }

  TempDir m_dir;
  bool m_ok = false;
  RevocationSigner m_signer;
  std::unique_ptr<PythonServer> m_server;
};

}  // namespace revocation_test
