// How a program proves itself to NATS and checks the servers: TLS with a
// CA (and optionally a client certificate), and a user and password or a
// token. Secrets come from files or the environment, never from the
// command line (where every user of the machine can read them), and are
// never printed.
#pragma once

#include <nats/nats.h>

#include <string>

namespace kvs {

struct NatsSecurity {
    std::string tls_ca;         // PEM file of the CA that signed the servers' certificates; turns TLS on
    std::string tls_cert;       // client certificate chain (PEM), with tls_key
    std::string tls_key;
    std::string tls_hostname;   // name expected in the servers' certificates, when not the URL's host
    std::string user;           // or KV_NATS_USER
    std::string password_file;  // or KV_NATS_PASSWORD
    std::string token_file;     // or KV_NATS_TOKEN
};

// Applies the settings to the client's options. False with the reason (no
// secret in it) when a file cannot be read or the client refuses a setting.
bool apply_nats_security(natsOptions *opts, const NatsSecurity &sec, std::string &err);

}  // namespace kvs
