#pragma once
// Records what a test client sends, as seeds for the fuzz targets: with
// KL3_RECORD_TRAFFIC=<folder> set, each recorder appends every message to its
// own file <folder>/<kind>/<pid>_<n>, as a 2-byte big-endian length and the
// bytes (the record format of tests/fuzz/fuzz_input.h). Unset, it writes
// nothing. tests/fuzz/make_corpus.py turns the files into seed corpora.

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class TrafficRecorder {
 public:
  explicit TrafficRecorder(const std::string& kind) {
    const char* folder = std::getenv("KL3_RECORD_TRAFFIC");
    if (folder == nullptr || *folder == '\0') return;
    static std::atomic<uint64_t> next{0};
    const std::filesystem::path dir = std::filesystem::path(folder) / kind;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    m_path = dir / (std::to_string(getpid()) + "_" + std::to_string(next++));
  }

  void record(const void* data, size_t size) {
    if (m_path.empty() || size > 0xFFFF) return;
    std::ofstream out(m_path, std::ios::binary | std::ios::app);
    const char length[2] = {static_cast<char>(size >> 8), static_cast<char>(size & 0xFF)};
    out.write(length, 2);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

 private:
  std::filesystem::path m_path;
};
