#pragma once
// The line that the InfluxDB and HTTP sinks write for a record: its tags
// and the meta values named in the sink's "meta_as_tags" list, sorted by
// key, then its fields and its time stamp, through the streaming encoder.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/lineprotocol/encoder.h"
#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/orvMetric.h"

namespace sinks {

// Appends the record's line to the encoder. scratch is reused storage for
// the tag list. On failure the encoder has dropped the line and its error
// is cleared; the error comes back as "Encoding failed: <cause>".
orvcore::Error EncodeRecordLine(lineprotocol::Encoder& encoder, const orvmetric::OrvMetric& m,
                            const std::vector<std::string>& metaKeys,
                            std::vector<std::pair<std::string_view, std::string_view>>& scratch);

}  // namespace sinks
