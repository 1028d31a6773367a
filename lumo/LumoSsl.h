#pragma once
// The process-wide TLS contexts of LUMO connections: one for the server side, one for the
// client side, each made once and shared by SSL modes 1 and 2. TLS 1.2 or later, the
// system's security level, ciphers "HIGH:!aNULL:!eNULL:!MD5:!RC4", automatic DH, no
// session cache or tickets, automatic retry. Clients verify the peer's certificate and name.
// Thread-safe; the contexts are meant to be made before the threads that use them start.
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// The server context from a PEM certificate chain and its private key. 0, or EINVAL when a
// file does not load or the key does not match. A later call after a success changes nothing
// and returns 0.
[[nodiscard]] int lumo_ssl_init_server(const std::string& cert_file, const std::string& key_file);

// The client context, trusting the CAs of a PEM file (empty: the system store). 0, or EINVAL
// when the file does not load. A later call after a success changes nothing and returns 0.
[[nodiscard]] int lumo_ssl_init_client(const std::string& ca_file);

// The contexts, or null before their init succeeded.
SSL_CTX* lumo_ssl_server_context();
SSL_CTX* lumo_ssl_client_context();
