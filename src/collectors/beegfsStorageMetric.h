#pragma once
// "beegfs_storage": the client's requests to the BeeGFS storage servers.

#include "collectors/beegfsMetric.h"

namespace collectors {

class BeegfsStorageCollector : public beegfsCollector {
 public:
  BeegfsStorageCollector();
};

}  // namespace collectors
