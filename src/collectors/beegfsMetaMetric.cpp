/*
 * Supplies the metadata server side of the shared beegfsCollector: operation names, aliases,
 * prefix and command option are gathered in one constant that the constructor hands to the base
 * class, which does the work.
 */
#include "collectors/beegfsMetaMetric.h"

namespace collectors {

namespace {

// Each name becomes a metric unless excluded, "open" giving beegfs_cmeta_open; printed names found
// neither here nor among the aliases are summed into beegfs_cmeta_other.
const std::vector<std::string> kMetaOperations = {
    "sum",     "ack",     "close",    "entInf",  "fndOwn",    "mkdir",  "create", "rddir",  "refrEn", "mdsInf",
    "rmdir",   "rmLnk",   "mvDirIns", "mvFiIns", "open",      "ren",    "sChDrct", "sAttr", "sDirPat", "stat",
    "statfs",  "trunc",   "symlnk",   "unlnk",   "lookLI",    "statLI", "revalLI", "openLI", "createLI", "hardlnk",
    "flckAp",  "flckEn",  "flckRg",   "dirparent", "listXA",  "getXA",  "rmXA",   "setXA",  "mirror"};

// beegfs-ctl prints the refresh-entry operation as "refrEnt"; the metric
// keeps the listed name.
const std::vector<std::pair<std::string, std::string>> kMetaAliases = {{"refrEnt", "refrEn"}};

const beegfsCollector::Kind kMeta = {"BeegfsMetaCollector", "BeegfsMeta",           "--nodetype=meta",
                                     "beegfs_cmeta_",       "BeegfsMetaCollector.", &kMetaOperations,
                                     &kMetaAliases};

}  // namespace

BeegfsMetaCollector::BeegfsMetaCollector() : beegfsCollector(kMeta) {}

}  // namespace collectors
