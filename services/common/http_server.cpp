/*
 * Serves a small fixed set of GET/HEAD paths through libmicrohttpd, bound to a numeric IPv4
 * address. parse_http_address turns "off" or HOST:PORT into an HttpAddress. HttpServer::start
 * launches the daemon with its own polling thread. HttpServerAccess::answer is a friend so the
 * library callback can read routes_. That callback runs on the daemon thread, so routes are added
 * before start and are only looked up afterwards. stop may be called repeatedly, and the
 * destructor calls it.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvs {

bool parse_http_address(const std::string &text, HttpAddress &out, std::string &err) {
    if (text == "off") {
        out.enabled = false;
        return true;
    }
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
        err = "expected HOST:PORT or off, got '" + text + "'";
        return false;
    }
    const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    in_addr probe{};
    if (inet_pton(AF_INET, host.c_str(), &probe) != 1) {
        err = "the HTTP host must be a numeric IPv4 address, got '" + host + "'";
        return false;
    }
    char *end = nullptr;
    const unsigned long n = std::strtoul(port.c_str(), &end, 10);
    // strtoul would accept a sign, and "-1" would wrap to a huge value, so signs are rejected
    // separately. *end catches trailing junk such as "80x".
    if (*end != '\0' || n > 65535 || port[0] == '-' || port[0] == '+') {
        err = "bad HTTP port '" + port + "'";
        return false;
    }
    out.enabled = true;
    out.host = host;
    // Port 0 is accepted here, and start later reports the port actually bound.
    out.port = static_cast<unsigned>(n);
    return true;
}

struct HttpServerAccess {
    // cls is the HttpServer passed to MHD_start_daemon. Every request gets exactly one reply
    // queued, built from the first matching case.
    static MHD_Result answer(void *cls, MHD_Connection *conn, const char *url, const char *method, const char *,
                             const char *, size_t *upload_size, void **) {
        auto *self = static_cast<HttpServer *>(cls);
        HttpReply reply;
        const bool head = std::strcmp(method, "HEAD") == 0;
        if (std::strcmp(method, "GET") != 0 && !head) {
            reply.status = MHD_HTTP_METHOD_NOT_ALLOWED;
            reply.body = "only GET and HEAD\n";
        } else if (*upload_size != 0) {
            reply.status = MHD_HTTP_BAD_REQUEST;
            reply.body = "no request body expected\n";
        } else {
            // Paths match exactly against the registered keys. The handler runs on the daemon
            // thread.
            const auto it = self->routes_.find(url);
            if (it == self->routes_.end()) {
                reply.status = MHD_HTTP_NOT_FOUND;
                reply.body = "not found\n";
            } else {
                reply = it->second();
            }
        }
        MHD_Response *resp =
            MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
        if (resp == nullptr) return MHD_NO;
        MHD_add_response_header(resp, "Content-Type", reply.content_type.c_str());
        MHD_add_response_header(resp, "Cache-Control", "no-store");
        // A 405 response carries Allow to tell the client which methods work.
        if (reply.status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(resp, "Allow", "GET, HEAD");
        const MHD_Result r = MHD_queue_response(conn, static_cast<unsigned>(reply.status), resp);
        // Destroying right after queueing drops only this reference, and the queued response stays
        // alive until it is sent.
        MHD_destroy_response(resp);
        return r;
    }
};

bool HttpServer::start(const HttpAddress &addr, std::string &err) {
    // A disabled address leaves daemon_ null and counts as success, so port() stays 0.
    if (!addr.enabled) return true;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The narrowing cast is exact because parse_http_address limits ports to 65535.
    sa.sin_port = htons(static_cast<uint16_t>(addr.port));
    if (inet_pton(AF_INET, addr.host.c_str(), &sa.sin_addr) != 1) {
        err = "bad HTTP host " + addr.host;
        return false;
    }
    // A few connections at a time are plenty for a scraper and a browser;
    // the timeout drops idle ones so they cannot pile up.
    daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
                               &HttpServerAccess::answer, this, MHD_OPTION_SOCK_ADDR, &sa,
                               MHD_OPTION_CONNECTION_LIMIT, 16u, MHD_OPTION_CONNECTION_TIMEOUT, 10u,
                               MHD_OPTION_END);
    if (daemon_ == nullptr) {
        err = "cannot listen for HTTP on " + addr.host + ":" + std::to_string(addr.port) + ": " + std::strerror(errno);
        return false;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
    // With port 0 the kernel picks the port, and the bind-port query reports it. Without that
    // answer, the requested port is kept.
    port_ = info != nullptr ? info->port : addr.port;
    return true;
}

void HttpServer::stop() {
    // Nulling daemon_ makes a second stop, including the one in the destructor, do nothing.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace kvs
