#pragma once
// "beegfs_meta": the client's requests to the BeeGFS metadata servers.

#include "collectors/beegfsMetric.h"

namespace collectors {

class BeegfsMetaCollector : public beegfsCollector {
 public:
  BeegfsMetaCollector();
};

}  // namespace collectors
