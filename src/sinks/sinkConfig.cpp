/*
 * Binds the common keys and a sink's own keys to one strict binder before parsing, so that a
 * single pass fills them all and refuses any other.
 */
#include "sinks/sinkConfig.h"

#include "pkg/orvLogger/orvLogger.h"

namespace sinks {

orvcore::Error ReadSinkConfig(std::string_view displayName, const std::string& raw, defaultSinkConfig& common,
                          const std::function<void(orvconfig::Binder&)>& ownKeys) {
  if (raw.empty()) return {};
  orvconfig::Binder b(orvconfig::UnknownKeys::Refuse);
  b.String("type", common.type).StringList("meta_as_tags", common.meta_as_tags);
  if (ownKeys) ownKeys(b);
  orvcore::Error err = b.BindText(raw, "a sink configuration object");
  if (err) orvlogger::ComponentError(displayName, "Error reading config:", err.message());
  return err;
}

// Only registers k's fields: the binder's later BindText fills them, so k must still be alive
// then.
void BindDeliveryKeys(orvconfig::Binder& b, DeliveryKeys& k) {
  b.String("buffer_max_size", k.buffer_max_size).String("spool_path", k.spool_path);
  b.String("spool_max_size", k.spool_max_size);
}

}  // namespace sinks
