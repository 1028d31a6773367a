/*
 * Builds two TLS contexts, at most once each per process, and hands out the raw pointers. Both
 * init functions start from new_context, add their own certificate or trust settings, and store
 * the pointer only after each step has succeeded. A failed init therefore leaves its slot null and
 * can be tried again. One mutex covers the inits and the getters.
 */
#include "lumo/LumoSsl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <mutex>

namespace {

std::mutex g_mu;
SSL_CTX* g_server = nullptr;  // guarded by g_mu until set, then constant
SSL_CTX* g_client = nullptr;  // guarded by g_mu until set, then constant

// The settings both sides share; null when OpenSSL refuses one of them.
SSL_CTX* new_context() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (!ctx) return nullptr;
  // No session cache and no tickets: a connection never resumes another one.
  const bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
                  SSL_CTX_set_cipher_list(ctx, "HIGH:!aNULL:!eNULL:!MD5:!RC4") == 1 &&
                  SSL_CTX_set_dh_auto(ctx, 1) == 1 && SSL_CTX_set_num_tickets(ctx, 0) == 1;
  // The && chain stops at the first setting refused, so one free here covers each way to fail.
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
  return ctx;
}

}  // namespace

int lumo_ssl_init_server(const std::string& cert_file, const std::string& key_file) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_server) return 0;
  SSL_CTX* ctx = new_context();
  if (!ctx) return EINVAL;
  // The check compares the key with the certificate already loaded into the same context, so it
  // has to come last.
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    SSL_CTX_free(ctx);
    return EINVAL;
  }
  g_server = ctx;
  return 0;
}

int lumo_ssl_init_client(const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_client) return 0;
  SSL_CTX* ctx = new_context();
  if (!ctx) return EINVAL;
  const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                                     : SSL_CTX_load_verify_locations(ctx, ca_file.c_str(), nullptr);
  if (loaded != 1) {
    SSL_CTX_free(ctx);
    return EINVAL;
  }
  // SSL_VERIFY_PEER makes the client's handshake fail on a chain that does not verify; no host
  // name is set on this context.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  g_client = ctx;
  return 0;
}

SSL_CTX* lumo_ssl_server_context() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_server;
}

SSL_CTX* lumo_ssl_client_context() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_client;
}
