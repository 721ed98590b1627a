#pragma once
// Host lists: a compact text that names many hosts at once, such as
// "node[01-04],login1", as the IPMI and Redfish receivers take them for the
// management controllers they poll.
//
// Grammar: host expressions separated (and optionally led) by any number of
// commas and blanks. An expression is a prefix of letters, digits and "-",
// optionally one range group "[item,item,...]" whose items are a decimal
// number or two joined by "-", and optionally a suffix of letters, digits
// and "-". A range a-b counts up from a to b; when both ends are written with
// the same number of digits the names keep a's zero padding (node[08-10]:
// node08, node09, node10), otherwise they carry no leading zeros.
//
// Thread safety: a pure function, callable from any thread.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orvCore/error.h"
#include "pkg/orvCore/result.h"

namespace hostlist {

// The most names one host list may stand for; a larger one is refused rather
// than filling memory (a cluster of a million nodes is still well below it).
inline constexpr size_t kMaxHosts = 1u << 22;
// The most bytes the names of one host list may hold together, counted like
// kMaxHosts after duplicates are removed; it keeps a long prefix times a
// large range from filling memory.
inline constexpr size_t kMaxBytes = 64u << 20;
// The longest controller address ExpandPattern gives.
inline constexpr size_t kMaxAddress = 4096;

// The host names the text stands for, sorted ascending in byte order, each
// once; or an error and no names. An empty text, or one of commas and blanks
// only, gives no names and no error. Errors:
//   "not a hostlist: <rest of the text>"                 no expression starts here
//   "not at hostlist range: [<range>]"                  a malformed range group
//   "single range start is greater than end: <a-b>"     a range that counts down
//   "hostlist range number out of range: <number>"      a number beyond 64 bits
//   "hostlist too large: <expression>"                   more than kMaxHosts names
//                                                        or kMaxBytes of them
// Texts of the input in messages are cut to 200 bytes ("...").
orvcore::Result<std::vector<std::string>> Expand(std::string_view text);

// The pattern with every "%h" replaced by the host: a controller address.
// Errors: "address too long for host <host>: more than 4096 bytes"; the
// caller also bounds the total with kMaxBytes.
orvcore::Result<std::string> ExpandPattern(std::string_view pattern, std::string_view host);

}  // namespace hostlist
