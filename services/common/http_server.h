// A small read-only HTTP endpoint on libmicrohttpd: GET (and HEAD) of a
// fixed set of paths, each answered by a handler that renders the whole
// body. Requests run on the library's own thread, so handlers must only
// read state that is safe to read concurrently.
#pragma once

#include <functional>
#include <map>
#include <string>

struct MHD_Daemon;

namespace kvs {

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

// Where to listen: "off", or HOST:PORT with a numeric IPv4 host
// (PORT 0 picks a free one). Returns false with the reason for anything else.
struct HttpAddress {
    bool enabled = true;
    std::string host = "127.0.0.1";
    unsigned port = 0;
};
bool parse_http_address(const std::string &text, HttpAddress &out, std::string &err);

class HttpServer {
public:
    using Handler = std::function<HttpReply()>;
    HttpServer() = default;
    ~HttpServer() { stop(); }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Register every path before start().
    void route(const std::string &path, Handler h) { routes_[path] = std::move(h); }
    bool start(const HttpAddress &addr, std::string &err);
    void stop();
    unsigned port() const { return port_; }

private:
    friend struct HttpServerAccess;
    std::map<std::string, Handler> routes_;
    MHD_Daemon *daemon_ = nullptr;
    unsigned port_ = 0;
};

}  // namespace kvs
