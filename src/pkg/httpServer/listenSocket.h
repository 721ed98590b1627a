#pragma once
// The HTTP server's listening socket, bound before the library starts so
// that a port in use is an error of ours with its cause, and so that an
// empty address serves IPv6 and IPv4 through one socket.

#include <string>

#include "pkg/httpServer/httpServer.h"
#include "pkg/orvCore/posix.h"

namespace httpserver {

// Binds and listens on o.address and o.port; an empty address takes every
// interface of both families through one IPv6 socket (dual is then set), or
// IPv4 alone where IPv6 is off. An empty Fd on failure, why saying the cause
// ("bind: ...", "listen: ..." or the resolver's text).
orvcore::Fd BindListen(const Options& o, bool& dual, std::string& why);

}  // namespace httpserver
