/*
 * Holds the startup and shutdown steps both programs share. The order is read_command_line,
 * stop_on_signals, connect and serve, with finish at the end, also called from the destructor.
 * Signals reach the caller's stop flag through one process-wide atomic pointer, so only the flag
 * given last is set.
 */
#include "service_start.h"

#include "ops_endpoint.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvs {

namespace {
// The handler only loads this pointer and stores to the flag, both atomic; while the pointer is
// null, a signal does nothing.
std::atomic<std::atomic<bool> *> g_stop_flag{nullptr};
void on_stop_signal(int) {
    if (std::atomic<bool> *flag = g_stop_flag.load()) flag->store(true);
}
}  // namespace

bool Service::read_command_line(int argc, char **argv, const std::vector<std::string> &bare, const OptionTaker &take,
                                const std::function<bool()> &complete, const char *usage) {
    CommandLine cl;
    if (!expand_command_line(argc, argv, cl, program_)) return false;
    bool ok = true;
    // Starts at 1 to skip the program name and stops at the first refusal.
    for (int i = 1; ok && i < cl.argc(); ++i) {
        const std::string key = cl.argv[i];
        OptionValue v;
        if (std::find(bare.begin(), bare.end(), key) != bare.end()) {
            ok = take(key, v);
            continue;
        }
        // A valued option as the last argument refuses the command line, and the usage text is
        // printed.
        if (i + 1 >= cl.argc()) {
            ok = false;
            break;
        }
        v.text = cl.argv[++i];
        char *end = nullptr;
        v.n = std::strtoull(v.text, &end, 10);
        // Numeric only when the whole text parsed and does not start with '-', so "42" gives n 42,
        // while "42k", "" and "-1" are not numeric.
        v.numeric = end != v.text && *end == '\0' && v.text[0] != '-';
        std::string err;
        // Shared options are tried first, and only NotMine reaches take. Invalid prints its own
        // reason and skips the usage text.
        const OptionResult r = take_service_option(key, v.text, options, err);
        if (r == OptionResult::Invalid) {
            std::fprintf(stderr, "%s: %s\n", program_, err.c_str());
            return false;
        }
        if (r == OptionResult::NotMine) ok = take(key, v);
    }
    if (ok) ok = complete();
    if (!ok) std::fprintf(stderr, "%s%s", usage, kServiceOptionsUsage);
    // Line buffering sends each printed line out at once, even when stdout is a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return ok;
}

void Service::stop_on_signals(std::atomic<bool> &stop) {
    g_stop_flag.store(&stop);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop_signal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

bool Service::connect(int wait_seconds, jsOptions *js) {
    return nats_connect(link, options.servers, wait_seconds, js, &options.nats);
}

bool Service::serve(std::function<std::string()> problem) {
    // Holds the address of link.conn, not its value, so health sees later reconnects and the null
    // left by nats_close; the Service must outlive the server.
    natsConnection *const *conn = &link.conn;
    return start_ops_endpoint(http, options.http, program_, metrics, [conn, problem] {
        std::string why = nats_problem(*conn);
        const std::string more = problem ? problem() : std::string();
        // Joins both reasons with "; ", giving "reconnecting to NATS; " followed by the program's
        // text when both have something to say.
        if (!more.empty()) why += (why.empty() ? "" : "; ") + more;
        return why;
    });
}

void Service::finish() {
    if (finished_) return;
    finished_ = true;
    // HTTP stops before the link closes, so no health check reads a destroyed connection.
    // nats_Close shuts the library down, and no NATS call may come after it.
    http.stop();
    nats_close(link);
    nats_Close();
}

}  // namespace kvs
