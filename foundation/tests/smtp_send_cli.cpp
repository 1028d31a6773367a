// Sends one mail through a relay; for trying the mailer by hand and from tests.
// usage: smtp_send_cli RELAY PORT TO FROM SUBJECT BODY_FILE [ATTACH_FILE TYPE NAME]
// Exits with smtp_send's result (0, 22 or 32), or 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "foundation/SmtpMailer.h"
#include "tests/support/Files.h"

namespace {

int usage(const char* why) {
  fprintf(stderr, "smtp_send_cli: %s\nusage: smtp_send_cli RELAY PORT TO FROM SUBJECT BODY_FILE [ATTACH_FILE TYPE NAME]\n",
          why);
  return 2;
}

}  // namespace

using test_support::read_file;

int main(int argc, char** argv) {
  if (argc != 7 && argc != 10) return usage("wrong number of arguments");
  char* end = nullptr;
  const long port = strtol(argv[2], &end, 10);
  if (!*argv[2] || *end || port < 0 || port > 65535) return usage("PORT must be a number from 0 to 65535");
  MailEnvelope mail;
  mail.to = argv[3];
  mail.from = argv[4];
  mail.subject = argv[5];
  mail.helo = "localhost";
  if (!read_file(argv[6], &mail.body)) return usage("cannot read BODY_FILE");
  if (argc == 10) {
    if (!read_file(argv[7], &mail.attach_data)) return usage("cannot read ATTACH_FILE");
    mail.attach_type = argv[8];
    mail.attach_name = argv[9];
  }
  return smtp_send(argv[1], mail, static_cast<int>(port));
}
