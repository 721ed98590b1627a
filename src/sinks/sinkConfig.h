#pragma once
// Strict reading of one sink entry, shared by every sink constructor: a thin
// use of the configuration binder (pkg/orvConfig/configBinder.h). Include only
// from sources: it brings in the JSON header.
//
// A sink refuses an entry holding a key it does not know. Typical use in a
// constructor, every key stated once:
//
//   defaultSinkConfig common;
//   orvcore::Error err = ReadSinkConfig(name_, raw, common, [&](orvconfig::Binder& b) {
//     b.String("output_file", config.output_file).Int("batch_size", config.batch_size);
//   });
//   if (err) return {nullptr, err};

#include <functional>
#include <string>
#include <string_view>

#include "pkg/orvConfig/configBinder.h"
#include "pkg/orvCore/error.h"
#include "sinks/deliveryEngine.h"
#include "sinks/metricSink.h"

namespace sinks {

// An empty raw block leaves everything at its defaults and succeeds.
// Otherwise raw must be one JSON object whose keys are "type",
// "meta_as_tags" and the ones ownKeys binds only (matched exactly or without
// regard to case); the common keys are read into common, then the sink's own
// ones in the order ownKeys states them. Any failure (syntax, unknown key,
// wrong kind, a Required key missing) is written as the error entry
// "Error reading config:", message, under the component displayName, and
// returned.
orvcore::Error ReadSinkConfig(std::string_view displayName, const std::string& raw, defaultSinkConfig& common,
                          const std::function<void(orvconfig::Binder&)>& ownKeys);

// The keys of the delivery engine that every network sink's entry may carry:
// "buffer_max_size", "spool_path", "spool_max_size" (see deliveryEngine.h).
void BindDeliveryKeys(orvconfig::Binder& b, DeliveryKeys& k);

}  // namespace sinks
