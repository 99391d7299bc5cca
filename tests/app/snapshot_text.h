#pragma once
// A snapshot's text as the zstd tool reads and writes it, for tests that
// change a snapshot before they deploy it. The files go into the test's own
// folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/text/command_escape.h"
#include "query_answer.h"
#include "server/records/snapshot_codec.h"
#include "support/command_output.h"

namespace snapshot_text {

// The text in the data of a serversnapshotcreate answer, decompressed by the
// zstd tool.
inline std::string unpack(const std::filesystem::path& folder, const std::string& answer) {
  const std::string data = unescapeCommandString(query_answer::fieldOf(answer, "data"));
  std::string frame;
  EXPECT_EQ(snapshot_codec::fromBase64(data, frame), 0u);
  const std::filesystem::path file = folder / "snapshot.zst";
  std::ofstream(file, std::ios::binary) << frame;
  return commandOutput("zstd -q -dc '" + file.string() + "'");
}

// The base64 of a zstd frame of `text` (not escaped), as a version-3 deploy
// takes it; from a pipe the frame states no content size, so a file is
// given.
inline std::string pack(const std::filesystem::path& folder, const std::string& text) {
  const std::filesystem::path file = folder / "snapshot.txt";
  std::ofstream(file, std::ios::binary) << text;
  return snapshot_codec::toBase64(commandOutput("zstd -q -19 -c '" + file.string() + "'"));
}

}  // namespace snapshot_text
