/*
 * Adds the /metrics and /healthz routes to the server and starts it, or does nothing and reports
 * success when the address is disabled; nats_problem turns a connection's state into the text
 * /healthz shows.
 */
#include "ops_endpoint.h"

#include <cstdio>

namespace kvs {

bool start_ops_endpoint(HttpServer &server, const HttpAddress &addr, const char *program, const MetricRegistry &reg,
                        std::function<std::string()> problem) {
    if (!addr.enabled) return true;
    // reg is captured by reference, so the registry must outlive the server.
    server.route("/metrics", [&reg] {
        return HttpReply{200, "text/plain; version=0.0.4; charset=utf-8", reg.render()};
    });
    // problem is copied into the route and called on every request; an empty answer is 200 "ok",
    // any text is 503 with that text.
    server.route("/healthz", [problem] {
        const std::string why = problem();
        return why.empty() ? HttpReply{200, "text/plain; charset=utf-8", "ok\n"}
                           : HttpReply{503, "text/plain; charset=utf-8", why + "\n"};
    });
    std::string err;
    if (!server.start(addr, err)) {
        std::fprintf(stderr, "%s: %s\n", program, err.c_str());
        return false;
    }
    std::printf("%s: http on %s:%u (/metrics, /healthz)\n", program, addr.host.c_str(), server.port());
    std::fflush(stdout);
    return true;
}

std::string nats_problem(natsConnection *conn) {
    if (conn == nullptr) return "not connected to NATS";
    // Every status other than the three named, such as closed or draining, reports not connected.
    switch (natsConnection_Status(conn)) {
    case NATS_CONN_STATUS_CONNECTED: return "";
    case NATS_CONN_STATUS_RECONNECTING: return "reconnecting to NATS";
    case NATS_CONN_STATUS_CONNECTING: return "connecting to NATS";
    default: return "not connected to NATS";
    }
}

}  // namespace kvs
