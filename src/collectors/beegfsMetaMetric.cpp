/*
 * Supplies the metadata variant of beegfsCollector with its names, node type and operation list,
 * while the base class does all the reading.
 */
#include "collectors/beegfsMetaMetric.h"

namespace collectors {

namespace {

const std::vector<std::string> kMetaOperations = {
    "sum",     "ack",     "close",    "entInf",  "fndOwn",    "mkdir",  "create", "rddir",  "refrEn", "mdsInf",
    "rmdir",   "rmLnk",   "mvDirIns", "mvFiIns", "open",      "ren",    "sChDrct", "sAttr", "sDirPat", "stat",
    "statfs",  "trunc",   "symlnk",   "unlnk",   "lookLI",    "statLI", "revalLI", "openLI", "createLI", "hardlnk",
    "flckAp",  "flckEn",  "flckRg",   "dirparent", "listXA",  "getXA",  "rmXA",   "setXA",  "mirror"};

// The base keeps a reference to this object, so it needs static lifetime. With this prefix, "open"
// becomes "beegfs_cmeta_open".
const beegfsCollector::Kind kMeta = {"BeegfsMetaCollector", "BeegfsMeta",           "--nodetype=meta",
                                     "beegfs_cmeta_",       "BeegfsMetaCollector.", &kMetaOperations};

}  // namespace

BeegfsMetaCollector::BeegfsMetaCollector() : beegfsCollector(kMeta) {}

}  // namespace collectors
