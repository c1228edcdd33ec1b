/*
 * Turns a NatsSecurity into client options. TLS is switched on when a CA or client certificate is
 * given; then the CA, the certificate chain and the expected host name are loaded, and then user
 * and password or token are set. Each credential comes from its field or file first and falls back
 * to an environment variable. Each failing step stops at once with a reason built from the step
 * and status text or file path, never the secret.
 */
#include "nats_security.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvs {

// Reads a one-line secret; a trailing newline is not part of it.
static bool read_secret(const std::string &path, std::string &out, std::string &err) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        err = "cannot read " + path;
        return false;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    out = ss.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (out.empty() || out.size() > 4096) {
        err = path + " must hold one secret of 1 to 4096 bytes";
        return false;
    }
    struct stat st{};
    // Any group or other permission bit triggers the warning. It only warns, and a failing stat
    // gives none.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
        std::fprintf(stderr, "warning: %s is readable by other users; chmod 600 it\n", path.c_str());
    return true;
}

static std::string env_or_empty(const char *name) {
    const char *v = std::getenv(name);
    // An unset variable and an empty one both give "", so both count as not given.
    return v != nullptr ? v : "";
}

bool apply_nats_security(natsOptions *opts, const NatsSecurity &sec, std::string &err) {
    natsStatus s = NATS_OK;
    // check reads the status of the step just before it, so it must follow each natsOptions call
    // at once.
    auto check = [&](const char *what) {
        if (s == NATS_OK) return true;
        err = std::string(what) + ": " + natsStatus_GetText(s);
        return false;
    };
    // Refuses exactly one of certificate and key being given; neither or both pass.
    if (!sec.tls_cert.empty() != !sec.tls_key.empty()) {
        err = "a client certificate needs both tls-cert and tls-key";
        return false;
    }
    if (!sec.tls_ca.empty() || !sec.tls_cert.empty()) {
        s = natsOptions_SetSecure(opts, true);
        if (!check("turning TLS on")) return false;
    }
    if (!sec.tls_ca.empty()) {
        s = natsOptions_LoadCATrustedCertificates(opts, sec.tls_ca.c_str());
        if (!check(("loading the CA certificates " + sec.tls_ca).c_str())) return false;
    }
    if (!sec.tls_cert.empty()) {
        s = natsOptions_LoadCertificatesChain(opts, sec.tls_cert.c_str(), sec.tls_key.c_str());
        if (!check(("loading the client certificate " + sec.tls_cert).c_str())) return false;
    }
    if (!sec.tls_hostname.empty()) {
        s = natsOptions_SetExpectedHostname(opts, sec.tls_hostname.c_str());
        if (!check("setting the expected host name")) return false;
    }
    const std::string user = !sec.user.empty() ? sec.user : env_or_empty("KV_NATS_USER");
    std::string password, token;
    if (!sec.password_file.empty() && !read_secret(sec.password_file, password, err)) return false;
    // A named file that is missing or empty already failed in read_secret, so the variable is read
    // only when no file was named.
    if (password.empty()) password = env_or_empty("KV_NATS_PASSWORD");
    if (!sec.token_file.empty() && !read_secret(sec.token_file, token, err)) return false;
    if (token.empty()) token = env_or_empty("KV_NATS_TOKEN");
    if (!token.empty() && !user.empty()) {
        err = "give either a user (and password) or a token, not both";
        return false;
    }
    if (!user.empty()) {
        // A user without a password is passed with a null password.
        s = natsOptions_SetUserInfo(opts, user.c_str(), password.empty() ? nullptr : password.c_str());
        if (!check("setting the user")) return false;
    } else if (!password.empty()) {
        // A password alone is refused, while a user alone is accepted.
        err = "a password was given without a user";
        return false;
    }
    if (!token.empty()) {
        s = natsOptions_SetToken(opts, token.c_str());
        if (!check("setting the token")) return false;
    }
    return true;
}

}  // namespace kvs
