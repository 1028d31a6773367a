#include "core/engine/invoices/InvoiceMail.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/engine/bus/BusMessage.h"
#include "foundation/Logger.h"

namespace {

constexpr const char* kSource = "InvoiceMail";

// The first value of the setting; fallback when it has none or an empty one.
std::string setting_or(DBAccess* dba, const char* variable, const char* fallback) {
  std::string value;
  if (!dba->get_first_setting(variable, &value) || value.empty()) return fallback;
  return value;
}

// What would end an SMTP command line or an address early.
bool refused(const std::string& s) {
  static const char kBad[] = {'\r', '\n', '\0', '<', '>'};
  if (s.empty()) return true;
  for (char c : s)
    if (memchr(kBad, c, sizeof kBad)) return true;
  return false;
}

}  // namespace

InvoiceMail::InvoiceMail(DBAccess* dba, InvoiceMessage message) : dba_(dba), message_(std::move(message)) {}

void InvoiceMail::clear_attachment() {
  message_.attach_data.clear();
  message_.attach_type.clear();
  message_.attach_name.clear();
}

int InvoiceMail::attach(const std::string& path, const std::string& name, const std::string& data,
                        const std::string& type) {
  std::string content = data;
  if (content.empty()) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return ENOENT;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  message_.attach_data = std::move(content);
  message_.attach_type = type;
  message_.attach_name = name;
  return 0;
}

int InvoiceMail::send(int invoice_id, bool unmailed) {
  MailEnvelope mail;
  mail.to = message_.to_address;
  mail.from = setting_or(dba_, "notification_message_from", kDefaultSender);
  mail.subject = message_.subject;
  mail.body = message_.body;
  mail.helo = setting_or(dba_, "smtp_fqdn", kDefaultHelo);
  mail.attach_data = message_.attach_data;
  mail.attach_type = message_.attach_type;
  mail.attach_name = message_.attach_name;

  // The bus's handler would only fail at the relay, where no one sees it; the text itself
  // is not logged, as it may hold the very line break that makes it refused.
  const char* bad = refused(mail.to) ? "recipient address" : refused(mail.from) ? "sender address"
                                                         : refused(mail.helo)   ? "HELO name"
                                                                                : nullptr;
  if (bad) {
    log_message_src(4, kSource, "Mail %s not sent: the %s is empty or holds CR, LF, NUL, '<' or '>'",
                    message_.attach_name.c_str(), bad);
    return EINVAL;
  }

  auto msg = std::make_unique<MailMessage>();
  msg->mail = std::move(mail);
  msg->relay = setting_or(dba_, "smtp_relay", kDefaultRelay);
  msg->invoice_id = invoice_id;
  msg->invoice_unmailed = unmailed;
  const int r = DataSeams::bus().post(msg.get());
  if (r == ENOBUFS) {
    log_message_src(4, kSource, "Mail %s not sent: the mail queue is full", message_.attach_name.c_str());
    return r;
  }
  if (r != 0) {
    log_message_src(3, kSource, "Mail %s not sent: the bus took no message", message_.attach_name.c_str());
    return r;
  }
  msg.release();  // the bus's now
  return 0;
}
