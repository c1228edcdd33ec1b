// The operators' HTTP endpoint both programs serve: /metrics (Prometheus
// text format) and /healthz (200 "ok", or 503 with the reason), plus any
// routes the program adds before calling start_ops_endpoint.
#pragma once

#include "http_server.h"
#include "metrics.h"

#include <nats/nats.h>

#include <functional>
#include <string>

namespace kvs {

// problem() returns an empty string while the program is healthy, else why
// not. Prints "<program>: http on HOST:PORT" once listening.
bool start_ops_endpoint(HttpServer &server, const HttpAddress &addr, const char *program, const MetricRegistry &reg,
                        std::function<std::string()> problem);

// Empty while the connection is up, else its state in words.
std::string nats_problem(natsConnection *conn);

}  // namespace kvs
