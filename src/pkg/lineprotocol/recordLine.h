#pragma once
// A record as one line of line protocol: the writer of the stdout sink (and
// of tests that compare a record with its line). It escapes and leaves out
// what the codec's encoders escape and leave out, so that a line reads back
// to the same texts.

#include <string>

#include "pkg/orvCore/error.h"
#include "pkg/orvMetric/orvMetric.h"

namespace lineprotocol {

// One line of line protocol with nanosecond time stamp, ending in "\n".
// Tags and field keys that line protocol cannot carry (empty, a control
// character, not UTF-8, ending in a backslash), tags with an empty value, and
// non-finite floats are left out; a record without tags has no comma after
// its name. Empty text for a record that cannot be written at all (see
// AppendLineProtocol).
std::string ToLineProtocol(const orvmetric::OrvMetric& m, const orvmetric::MetaAsTags& metaAsTags);

// The same, appended to out (no allocation when out has room). Fails, with
// out unchanged, on a name that line protocol cannot carry (empty, a control
// character, not UTF-8, ending in a backslash, beginning with "#") and on a
// record with no field left.
orv::Error AppendLineProtocol(const orvmetric::OrvMetric& m, std::string& out,
                              const orvmetric::MetaAsTags& metaAsTags);

}  // namespace lineprotocol
