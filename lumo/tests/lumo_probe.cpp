// Logs in to a LUMO server, makes one call with the items of the command line and prints each
// result read back on a line. Exit 0 only when the login, the call and its end all succeed;
// 1 when one fails (the reason on standard error), 2 for a bad command line.
#include <openssl/err.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lumo/LumoClient.h"
#include "lumo/LumoSsl.h"
#include "lumo/tests/ProbeArgs.h"
#include "platform/Signals.h"

namespace {

int fail(const char* step, int code) {
  std::fprintf(stderr, "lumo_probe: %s failed: %s\n", step, std::strerror(code));
  ERR_print_errors_fp(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  platform::ignore_sigpipe();
  ProbeArgs a;
  std::string error;
  if (parse_probe_args(std::vector<std::string>(argv + 1, argv + argc), &a, &error) != 0) {
    std::fprintf(stderr,
                 "lumo_probe: %s\nusage: lumo_probe --host H --port P --login L --password W [--type N] "
                 "[--ssl M --ca FILE] --call CODE [--read i,s,l] [i:N l:N b:N s:TEXT ...]\n",
                 error.c_str());
    return 2;
  }
  if (a.ssl_mode != 0 && lumo_ssl_init_client(a.ca_file) != 0) return fail("loading the CA file", EINVAL);
  LumoClient client;
  if (const int rc = client.set_address(a.host, a.port); rc != 0) return fail("resolving the host", rc);
  client.set_login(a.login, a.password);
  client.set_login_type(a.login_type);
  client.set_ssl_mode(a.ssl_mode);
  if (const int rc = client.open_session(); rc != 0) return fail("login", rc);
  // The server may grant a plain session to a client that asked for TLS: refuse to go on.
  if (a.ssl_mode != 0 && client.active_ssl_mode() == 0) {
    client.close_session();
    return fail("TLS (the server granted a plain session)", EACCES);
  }
  if (const int rc = client.call(a.call); rc != 0) return fail("call", rc);
  try {
    for (const ProbeItem& item : a.items) {
      switch (item.kind) {
        case 'i': client.conn().put_int(static_cast<int32_t>(item.number)); break;
        case 'l': client.conn().put_int64(item.number); break;
        case 'b': client.conn().put_byte(static_cast<uint8_t>(item.number)); break;
        default: client.put_string(item.text); break;
      }
    }
    client.flush();
    for (const char kind : a.reads) {
      if (kind == 'i') {
        std::printf("%d\n", client.conn().get_int());
      } else if (kind == 'l') {
        int64_t v = 0;
        if (const int rc = client.conn().get_int64(&v); rc != 0) throw rc;
        std::printf("%lld\n", static_cast<long long>(v));
      } else {
        std::printf("%s\n", client.get_string().c_str());
      }
    }
  } catch (int e) {
    return fail("the call's items", e);
  }
  if (const int rc = client.wait_end_of_call(); rc != 0) return fail("end of call", rc);
  client.close_session();
  return 0;
}
