#pragma once
// The HTTP receiver's InfluxDB-compatible endpoints (with
// "influxdb_compatible"): the paths InfluxDB's clients use, the answers its
// probes expect (/ping, /health, /ready), the query a client sends before
// its first write (only a database creation is served), and the version
// headers and error body its clients read.
//
// Threading: called on the server's pool threads; nothing is shared but the
// receiver's configuration, which is not changed while it serves.

#include <memory>
#include <string>
#include <string_view>

#include "pkg/httpServer/httpServer.h"
#include "pkg/orvCore/timeutil.h"
#include "receivers/httpReceiver.h"

namespace receivers {

enum class InfluxRoute { None, Write, Ping, Health, Ready, Query };

// The InfluxDB endpoint a path names (None for any other path).
InfluxRoute InfluxRouteOf(std::string_view path);

// Adds InfluxDB's version headers to an answer.
void InfluxHeaders(httpserver::Answer& a);

// An error as both API versions' clients read it: 1.x takes "error",
// 2.x "code" and "message".
httpserver::Answer InfluxError(int status, const char* code, const std::string& message);

// Answers a probe or a query (any route but None and Write) of a receiver
// started at startedAt: null after setting the answer, or the exchange that
// reads a query posted as a form.
std::unique_ptr<httpserver::Exchange> InfluxProbe(InfluxRoute route, const httpserver::Request& req,
                                                const HttpReceiverConfig& config, orvcore::Time startedAt,
                                                httpserver::Answer& a);

}  // namespace receivers
