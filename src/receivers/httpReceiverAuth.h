#pragma once
// The credentials of the HTTP receiver, in every form InfluxDB's clients
// send them: basic authentication, "Authorization: Token <token>" or
// "Bearer <token>", "Token user:password" (the 2.x server's form for 1.x
// clients), and the query parameters "u" and "p" (1.x; "p" may carry the
// token, as 2.x takes it). Secrets are compared in constant time and never
// logged.
//
// Threading: pure functions of the configuration, which is not changed
// while the receiver serves; called on the server's pool threads.

#include "pkg/httpServer/httpServer.h"
#include "receivers/httpReceiver.h"

namespace receivers {

// Whether the configuration asks for credentials at all.
bool HttpAuthRequired(const HttpReceiverConfig& c);

// Whether the request carries credentials the configuration accepts.
bool HttpAuthorized(const HttpReceiverConfig& c, const httpserver::Request& req);

}  // namespace receivers
