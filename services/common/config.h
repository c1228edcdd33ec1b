// Options from a TOML file, and the options gateway and worker share.
//
// `--config FILE` may appear anywhere on the command line. Every key of the
// file becomes the flag of the same name placed before the command line's
// own flags, so a flag given on the command line overrides the file (both
// programs take the last value given). A key in a table gets the table's
// name as a prefix: `[tls] ca = "..."` is `--tls-ca`. Strings, integers
// and floats become the flag's value, an array of strings is joined with
// commas (`servers = ["nats://a:4222", "nats://b:4222"]`), `true` gives a
// flag that takes no value, `false` leaves it out.
#pragma once

#include "http_server.h"
#include "nats_security.h"

#include <string>
#include <vector>

namespace kvs {

// Returns the arguments (without the program name) with the file's flags in
// front and --config removed; false with the reason when the file cannot be
// read or parsed or holds a value that has no flag form.
bool expand_config(int argc, char **argv, std::vector<std::string> &out, std::string &err);

// The command line with the file's flags in, as argc and argv for a
// program's own parser (argv[0] kept). Prints the reason and returns false
// when the file is unusable.
struct CommandLine {
    std::vector<std::string> args;
    std::vector<char *> argv;
    int argc() const { return static_cast<int>(argv.size()); }
};
bool expand_command_line(int argc, char **argv, CommandLine &out, const char *program);

struct ServiceOptions {
    std::string servers = "nats://127.0.0.1:4222";  // comma-separated
    HttpAddress http;
    NatsSecurity nats;
};

enum class OptionResult { NotMine, Taken, Invalid };
// Takes the flags both programs share: --servers URL[,URL...], --http ADDR:PORT|off, --tls-ca,
// --tls-cert, --tls-key, --tls-hostname, --user, --password-file,
// --token-file.
OptionResult take_service_option(const std::string &key, const std::string &value, ServiceOptions &opts,
                                 std::string &err);

extern const char *const kServiceOptionsUsage;

}  // namespace kvs
