// What the gateway and the worker do alike around their own work: the
// command line with its option file and the options both take, the stop
// signals, the NATS connection (with TLS and credentials), the operators'
// HTTP endpoint, and the orderly end of all of it.
#pragma once

#include "config.h"
#include "http_server.h"
#include "metrics.h"
#include "nats_link.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace kvs {

// One program option as the program's own parser sees it.
struct OptionValue {
    const char *text = "";   // "" for a flag that takes no value
    bool numeric = false;    // text is an unsigned decimal number ...
    unsigned long long n = 0;  // ... of this value
};
// Takes one option of the program's own; false refuses the command line.
using OptionTaker = std::function<bool(const std::string &key, const OptionValue &value)>;

class Service {
public:
    explicit Service(const char *program) : program_(program) {}
    ~Service() { finish(); }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Reads the command line (with the flags of --config FILE in front):
    // the options both programs take go to `options`, the rest to `take`,
    // and `complete` says whether they make sense together. Every option
    // takes a value except those named in `bare`. False after the reason
    // (or the usage text) when the command line is refused.
    bool read_command_line(int argc, char **argv, const std::vector<std::string> &bare, const OptionTaker &take,
                           const std::function<bool()> &complete, const char *usage);

    // SIGTERM and SIGINT set `stop` instead of ending the process.
    static void stop_on_signals(std::atomic<bool> &stop);

    // Connects to the cluster (servers, TLS and credentials from `options`); false
    // after the reason when no server answered within wait_seconds.
    bool connect(int wait_seconds, jsOptions *js = nullptr);

    // Serves /metrics and /healthz (and any route added to `http` before)
    // unless --http off; health is the NATS connection's plus what
    // `problem` adds. False after the reason when the port cannot be had.
    bool serve(std::function<std::string()> problem = {});

    // Stops the endpoint and closes the connection; safe to call twice.
    void finish();

    ServiceOptions options;
    NatsLink link;
    MetricRegistry metrics;
    HttpServer http;

private:
    const char *program_;
    bool finished_ = false;
};

}  // namespace kvs
