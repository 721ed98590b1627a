#pragma once
// The check of a request's header fields before a handler sees it: forms
// that a proxy in front may read one way and the server library another, so
// that a body could be read as a further request on the connection.
//
// Refused with 400 and the connection closed: a field name that is not a
// token (white space before its colon included), a folded (continued) field
// line, conflicting or non-numeric Content-Length values, Content-Length
// together with Transfer-Encoding. A transfer coding other than chunked gets
// 501.
//
// Threading: called on the pool thread that serves the connection, while
// the library holds the request's headers.

#include <cstddef>

#include "pkg/httpServer/httpServer.h"

struct MHD_Connection;

namespace httpserver {

// Whether the request's headers are refused; if so, sets the answer.
// headerBytes bounds the header block (the connection's read buffer).
bool RefuseFraming(MHD_Connection* c, size_t headerBytes, Answer& a);

}  // namespace httpserver
