#pragma once
// The reload on SIGHUP: the log reopened, the configuration on disk checked
// and what changed in it handed to the router and the managers.

#include <string>
#include <vector>

#include "orvmetricd.h"

namespace orvmetricd {

// The configuration files as they were read at start, to tell which of them
// a reload finds changed.
struct ConfigSnapshot {
  struct File {
    std::string path, content;
  };
  std::vector<File> files;  // the central file first

  File* find(const std::string& path) {
    for (auto& f : files)
      if (!path.empty() && f.path == path) return &f;
    return nullptr;
  }
};

// The files of rc's configuration as they are now.
ConfigSnapshot takeSnapshot(const RuntimeConfig& rc);

// One SIGHUP; snapshot is brought up to what was applied.
void reloadConfiguration(const RuntimeConfig& rc, ConfigSnapshot& snapshot);

}  // namespace orvmetricd
