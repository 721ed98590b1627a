/*
 * Supplies the storage variant of beegfsCollector with its operation list and names; the base does
 * the reading.
 */
#include "collectors/beegfsStorageMetric.h"

namespace collectors {

namespace {

// Spelling must match the command's output, as names not found here are summed under
// "beegfs_cstorage_other".
const std::vector<std::string> kStorageOperations = {
    "sum",    "ack",      "sChDrct", "getFSize", "sAttr",   "statfs",  "trunc",   "close",   "fsync",
    "ops-rd", "MiB-rd/s", "ops-wr",  "MiB-wr/s", "gendbg",  "hrtbeat", "remNode", "storInf", "unlnk"};

const beegfsCollector::Kind kStorage = {"BeegfsStorageCollector", "BeegfsStorage",           "--nodetype=storage",
                                        "beegfs_cstorage_",       "BeegfsStorageCollector.", &kStorageOperations};

}  // namespace

BeegfsStorageCollector::BeegfsStorageCollector() : beegfsCollector(kStorage) {}

}  // namespace collectors
