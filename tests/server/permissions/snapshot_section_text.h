#pragma once
// Permission sections of a snapshot text, read as a deploy reads them.

#include <string>
#include <utility>

#include "common/text/parameter_parser.h"
#include "server/permissions/snapshot_permission_reader.h"

namespace permtest {

struct SnapshotSectionText {
  explicit SnapshotSectionText(std::string t) : text(std::move(t)) {}
  SnapshotSectionText(const SnapshotSectionText&) = delete;
  SnapshotSectionText& operator=(const SnapshotSectionText&) = delete;

  const std::string text;  // the readers look into it
  ParameterRecordReader records{text};
  SnapshotPermissionReader reader{records};
};

}  // namespace permtest
