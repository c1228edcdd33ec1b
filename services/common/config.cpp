/*
 * Turns TOML config files into command-line flags and parses the options both services share.
 * flatten walks a parsed table and writes "--key value" pairs, prefixing nested tables' keys with
 * their table name. expand_config gathers the flags from every --config file, in order, and puts
 * them ahead of the remaining arguments. expand_command_line then builds a char* argv over those
 * strings for a program's own parser. take_service_option maps one already-split flag and value
 * onto ServiceOptions. It reports NotMine for flags it does not know, so the caller can try its
 * own.
 */
#include "config.h"

#include <toml++/toml.h>

#include <cstdio>
#include <sstream>

namespace kvs {

const char *const kServiceOptionsUsage =
    "service: --config FILE (TOML; flags override it), --servers URL[,URL...] (nats://127.0.0.1:4222)\n"
    "         --http HOST:PORT|off (metrics and health; 127.0.0.1:0)\n"
    "         --tls-ca FILE [--tls-cert FILE --tls-key FILE] [--tls-hostname NAME]\n"
    "         --user NAME with --password-file FILE (or KV_NATS_USER, KV_NATS_PASSWORD),\n"
    "         or --token-file FILE (or KV_NATS_TOKEN)\n";

// Recurses depth-first and appends to out in table order. It stops at the first value with no flag
// form, leaving err set and out partly filled.
static bool flatten(const toml::table &tbl, const std::string &prefix, std::vector<std::string> &out,
                    std::string &err) {
    for (auto &&[key, node] : tbl) {
        const std::string flag = prefix + std::string(key.str());
        if (const toml::table *sub = node.as_table()) {
            // Nesting builds hyphenated names: [tls] ca becomes --tls-ca, and [a.b] c becomes
            // --a-b-c.
            if (!flatten(*sub, flag + "-", out, err)) return false;
        } else if (auto s = node.value<std::string>(); s && node.is_string()) {
            out.push_back("--" + flag);
            out.push_back(*s);
        } else if (node.is_integer()) {
            out.push_back("--" + flag);
            out.push_back(std::to_string(node.as_integer()->get()));
        } else if (node.is_floating_point()) {
            // The stream uses default formatting, six significant digits, so 3.14159265 becomes
            // "3.14159".
            std::ostringstream ss;
            ss << node.as_floating_point()->get();
            out.push_back("--" + flag);
            out.push_back(ss.str());
        } else if (node.is_boolean()) {
            // A true boolean becomes a bare flag and a false one emits nothing, so false cannot
            // cancel a flag given elsewhere.
            if (node.as_boolean()->get()) out.push_back("--" + flag);
        } else if (const toml::array *arr = node.as_array()) {
            // Array items are joined with commas. An empty array gives the flag with an empty
            // value.
            std::string joined;
            for (const auto &item : *arr) {
                if (!item.is_string()) {
                    err = "'" + flag + "' must be an array of strings";
                    return false;
                }
                if (!joined.empty()) joined += ',';
                joined += item.as_string()->get();
            }
            out.push_back("--" + flag);
            out.push_back(joined);
        } else {
            err = "'" + flag + "' has a value with no command-line form (dates are not options)";
            return false;
        }
    }
    return true;
}

bool expand_config(int argc, char **argv, std::vector<std::string> &out, std::string &err) {
    std::vector<std::string> from_file, rest;
    // Every --config FILE pair is consumed wherever it appears, and several files are parsed in
    // the order given.
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--config") {
            rest.push_back(argv[i]);
            continue;
        }
        if (i + 1 >= argc) {
            err = "--config needs a file";
            return false;
        }
        const std::string path = argv[++i];
        try {
            // toml::parse_file reports failures by throwing parse_error, which is caught below and
            // turned into a "path:line:column: message" string.
            const toml::table tbl = toml::parse_file(path);
            if (!flatten(tbl, "", from_file, err)) {
                err = path + ": " + err;
                return false;
            }
        } catch (const toml::parse_error &e) {
            std::ostringstream ss;
            ss << path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": " << e.description();
            err = ss.str();
            return false;
        }
    }
    // The file flags go first, so a parser that keeps the last value lets the command line win.
    out = std::move(from_file);
    out.insert(out.end(), rest.begin(), rest.end());
    return true;
}

bool expand_command_line(int argc, char **argv, CommandLine &out, const char *program) {
    std::string err;
    if (!expand_config(argc, argv, out.args, err)) {
        std::fprintf(stderr, "%s: %s\n", program, err.c_str());
        return false;
    }
    // argv[0] keeps the caller's pointer. The other entries point into out.args, so out.args must
    // not change while argv is in use.
    out.argv.assign(1, argv[0]);
    for (auto &a : out.args) out.argv.push_back(a.data());
    return true;
}

OptionResult take_service_option(const std::string &key, const std::string &value, ServiceOptions &opts,
                                 std::string &err) {
    std::string *target = nullptr;
    if (key == "--servers") {
        opts.servers = value;
        return OptionResult::Taken;
    }
    // Dispatches straight to parse_http_address, so its error text reaches the caller unchanged.
    if (key == "--http") return parse_http_address(value, opts.http, err) ? OptionResult::Taken : OptionResult::Invalid;
    if (key == "--tls-ca") target = &opts.nats.tls_ca;
    else if (key == "--tls-cert") target = &opts.nats.tls_cert;
    else if (key == "--tls-key") target = &opts.nats.tls_key;
    else if (key == "--tls-hostname") target = &opts.nats.tls_hostname;
    else if (key == "--user") target = &opts.nats.user;
    else if (key == "--password-file") target = &opts.nats.password_file;
    else if (key == "--token-file") target = &opts.nats.token_file;
    // Plain secrets are refused outright and point the user to the matching -file flag.
    if (key == "--password" || key == "--token") {
        err = key + " is not taken on the command line, where others can read it: use " + key + "-file";
        return OptionResult::Invalid;
    }
    // An unknown key leaves opts untouched, so the caller's own parser can handle it.
    if (target == nullptr) return OptionResult::NotMine;
    *target = value;
    return OptionResult::Taken;
}

}  // namespace kvs
