// The operators' side shared by gateway and worker: the config file's
// mapping onto flags, the HTTP address option, the rate history, the
// Prometheus text and the HTTP endpoint answering over loopback.
#include "../common/config.h"
#include "../common/metrics.h"
#include "../common/ops_endpoint.h"
#include "../common/status_page.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

std::vector<std::string> expand(const std::string &toml, std::vector<std::string> cli, std::string &err) {
    const auto path = std::filesystem::temp_directory_path() / ("kv_ops_test_" + std::to_string(::getpid()) + ".toml");
    std::ofstream(path) << toml;
    std::vector<std::string> argv_s{"prog", "--config", path.string()};
    argv_s.insert(argv_s.end(), cli.begin(), cli.end());
    std::vector<char *> argv;
    // The char pointers point into argv_s's strings, which must stay alive and unresized while
    // argv is used.
    for (auto &s : argv_s) argv.push_back(s.data());
    std::vector<std::string> out;
    if (!kvs::expand_config(static_cast<int>(argv.size()), argv.data(), out, err)) out = {"<failed>"};
    // The file is removed whether or not expansion succeeded.
    std::filesystem::remove(path);
    return out;
}

// Beyond ordering, the test checks several mappings: an array joins with commas, true becomes a
// bare flag, false produces nothing, and the [tls] table's ca key becomes --tls-ca.
TEST(Config, FileBecomesFlagsBeforeTheCommandLine) {
    std::string err;
    const auto out = expand(
        "servers = [\"nats://a:4222\", \"nats://b:4222\"]\npartitions = 12\nrate = 2.5\nsetup-only = true\n"
        "quiet = false\n[tls]\nca = \"/etc/kv/ca.pem\"\n",
        {"--partitions", "3"}, err);
    // The file's keys come in name order; what matters is that all of them
    // come before the command line's flags.
    const std::vector<std::string> want{"--partitions", "12", "--rate", "2.5", "--servers", "nats://a:4222,nats://b:4222",
                                        "--setup-only", "--tls-ca", "/etc/kv/ca.pem", "--partitions", "3"};
    EXPECT_EQ(out, want) << err;
}

// The three cases are a value cut off (the error names the file and line), an array holding
// numbers, and a date, which has no flag form.
TEST(Config, RefusesWhatHasNoFlagForm) {
    const struct {
        const char *toml, *why;
    } cases[] = {
        {"partitions = ", ".toml:1:"},
        {"servers = [1, 2]", "array of strings"},
        {"when = 1979-05-27", "no command-line form"},
    };
    for (const auto &c : cases) {
        std::string err;
        EXPECT_EQ(expand(c.toml, {}, err), std::vector<std::string>{"<failed>"}) << c.toml;
        EXPECT_NE(err.find(c.why), std::string::npos) << c.toml << ": " << err;
    }
}

TEST(Config, SecretsAreNotTakenOnTheCommandLine) {
    kvs::ServiceOptions o;
    std::string err;
    // Passing a secret as a flag value is refused, and the error text must not echo the value.
    EXPECT_EQ(kvs::take_service_option("--password", "hunter2", o, err), kvs::OptionResult::Invalid);
    EXPECT_EQ(err.find("hunter2"), std::string::npos);
    EXPECT_EQ(kvs::take_service_option("--token", "t", o, err), kvs::OptionResult::Invalid);
    EXPECT_EQ(kvs::take_service_option("--password-file", "/run/kv/pw", o, err), kvs::OptionResult::Taken);
    EXPECT_EQ(o.nats.password_file, "/run/kv/pw");
    // NotMine leaves an option that is not a service option to the caller's own parser.
    EXPECT_EQ(kvs::take_service_option("--partitions", "3", o, err), kvs::OptionResult::NotMine);
}

// "off" parses but disables the endpoint. A host must be a numeric address, and the port must be
// present, non-negative and at most 65535.
TEST(HttpAddress, Parses) {
    const struct {
        const char *text;
        bool ok, enabled;
        const char *host;
        unsigned port;
    } cases[] = {
        {"off", true, false, "127.0.0.1", 0},     {"127.0.0.1:0", true, true, "127.0.0.1", 0},
        {"0.0.0.0:9470", true, true, "0.0.0.0", 9470}, {"localhost:80", false, true, "", 0},
        {"127.0.0.1:65536", false, true, "", 0},  {"127.0.0.1:", false, true, "", 0},
        {"127.0.0.1:-1", false, true, "", 0},     {"9470", false, true, "", 0},
    };
    for (const auto &c : cases) {
        kvs::HttpAddress a;
        std::string err;
        ASSERT_EQ(kvs::parse_http_address(c.text, a, err), c.ok) << c.text;
        // Failed parses are only checked for their result; the address they leave is not
        // inspected.
        if (!c.ok) continue;
        EXPECT_EQ(a.enabled, c.enabled) << c.text;
        if (c.enabled) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        }
    }
}

TEST(RateHistory, RatesAreDifferencesAndTheRingKeepsTheLastMinute) {
    kvs::RateHistory h;
    EXPECT_TRUE(h.rates().empty());
    EXPECT_EQ(h.recent_rate(10), 0.0);
    // Sample i minus sample i-1 is i*i-(i-1)*(i-1) = 2i-1, e.g. 197 at i = 99.
    for (uint64_t i = 0; i < 100; ++i) h.sample(i * i);  // rate 2i-1 at second i
    const auto r = h.rates();
    // The 59 rates run from second 41 to 99, so the ring holds samples 40..99, which is 60 samples
    // (kSamples).
    ASSERT_EQ(r.size(), kvs::RateHistory::kSamples - 1);
    EXPECT_EQ(r.front(), 2.0 * 41 - 1);
    EXPECT_EQ(r.back(), 2.0 * 99 - 1);
    // recent_rate(n) averages the newest n rates: (197+195)/2 = 196.
    EXPECT_DOUBLE_EQ(h.recent_rate(2), (197.0 + 195.0) / 2);
}

// Sends one request to loopback and reads until the server closes. HTTP/1.0 makes the server close
// after its reply, and the function returns an empty string if connect or write fails.
std::string http_get(unsigned port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string out;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0 &&
        ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

TEST(OpsEndpoint, ServesMetricsHealthAndThePage) {
    kvs::PartitionCounters c;
    c.partition = 4;
    // Lag is stream_last_seq - applied_seq = 6. Both values exceed 2^53, so passing them through a
    // double would print different digits.
    c.applied_seq = 10000000000000001ull;  // beyond a double's exact integers would be misprinted
    c.stream_last_seq = 10000000000000007ull;
    c.running = true;
    kvs::RateHistory h;
    kvs::MetricRegistry reg;
    kvs::register_partition(reg, c, h);
    std::string problem;
    kvs::HttpServer server;
    const std::vector<kvs::StatusPartition> rows{{&c, &h}};
    server.route("/", [&rows] { return kvs::HttpReply{200, "text/html", kvs::render_status_page("w<1>", rows)}; });
    kvs::HttpAddress addr;
    // The address stays at its default, and the health lambda reads problem by reference. An empty
    // string means healthy, and any text turns /healthz into a 503 carrying it.
    ASSERT_TRUE(kvs::start_ops_endpoint(server, addr, "test", reg, [&problem] { return problem; }));
    // A nonzero port shows the server bound and reports its actual port.
    ASSERT_NE(server.port(), 0u);

    const std::string metrics = http_get(server.port(), "GET /metrics HTTP/1.0\r\n\r\n");
    EXPECT_NE(metrics.find(" 200 OK"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("# TYPE kv_worker_lag gauge\nkv_worker_lag{partition=\"4\"} 6\n"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kv_worker_applied_sequence{partition=\"4\"} 10000000000000001\n"), std::string::npos)
        << metrics;

    EXPECT_NE(http_get(server.port(), "GET /healthz HTTP/1.0\r\n\r\n").find(" 200 "), std::string::npos);
    problem = "reconnecting to NATS";
    const std::string sick = http_get(server.port(), "GET /healthz HTTP/1.0\r\n\r\n");
    EXPECT_NE(sick.find(" 503 "), std::string::npos);
    EXPECT_NE(sick.find("reconnecting to NATS"), std::string::npos);

    const std::string page = http_get(server.port(), "GET / HTTP/1.0\r\n\r\n");
    // The page title "w<1>" must come back HTML-escaped.
    EXPECT_NE(page.find("<title>w&lt;1&gt;</title>"), std::string::npos);
    EXPECT_NE(page.find("<td class=\"lag\">6</td>"), std::string::npos);
    EXPECT_EQ(page.find("src="), std::string::npos);  // nothing loaded from elsewhere
    // A method other than GET gets 405, and an unrouted path gets 404.
    EXPECT_NE(http_get(server.port(), "POST /metrics HTTP/1.0\r\n\r\n").find(" 405 "), std::string::npos);
    EXPECT_NE(http_get(server.port(), "GET /other HTTP/1.0\r\n\r\n").find(" 404 "), std::string::npos);
    server.stop();
}

TEST(StatusPage, SvgPointsScaleToTheBox) {
    EXPECT_EQ(kvs::svg_points({}, 100, 10, 0), "");
    // x spreads the values evenly over the width, and y is inverted against the height: with a
    // maximum of 10 and a height of 10, the value 5 maps to y = 5.0 and the value 10 maps to 0.0.
    EXPECT_EQ(kvs::svg_points({0, 5, 10}, 100, 10, 10), "0.0,10.0 50.0,5.0 100.0,0.0");
    // With a maximum of 0, zeros still plot at the bottom edge.
    EXPECT_EQ(kvs::svg_points({0, 0}, 100, 10, 0), "0.0,10.0 100.0,10.0");
}

}  // namespace
