// The balance notification of a charge that crosses a border: a mail to the user, a copy to
// the operator and, when configured, a tray message. Mails are only queued on the bus.
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/data/records/TrayMessageRecord.h"
#include "core/engine/bus/BusMessage.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";

// The first value of the setting, or "" when it has none.
std::string first_value(DBAccess* dba, const char* variable, bool* has = nullptr) {
  std::string value;
  const bool any = dba->get_first_setting(variable, &value);
  if (has) *has = any;
  return value;
}

void post_mail(const MailEnvelope& mail, const std::string& relay) {
  auto* msg = new MailMessage();
  msg->mail = mail;
  msg->relay = relay;
  if (DataSeams::bus().post(msg) != 0) delete msg;
}

bool starts_with(const std::string& text, size_t at, const char* word) {
  return text.compare(at, strlen(word), word) == 0;
}

}  // namespace

bool DBAccess::notification_border_crossed(double old_balance, double new_balance) {
  for (double b : cache_->notification_borders)
    if (old_balance >= b && new_balance <= b) return true;
  return false;
}

std::string DBAccess::expand_notification(const std::string& tmpl, int user_id, int account_id, double balance) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    const char c = tmpl[i];
    if (c < 'A' || c > 'Z') {
      out += c;
      ++i;
      continue;
    }
    if (starts_with(tmpl, i, "FULL_NAME")) {
      auto user = cache_->users.find(user_id);
      if (user != cache_->users.end()) out += user->second.full_name;
      i += strlen("FULL_NAME");
    } else if (starts_with(tmpl, i, "ACCOUNT_ID")) {
      out += format_string("%i", account_id);
      i += strlen("ACCOUNT_ID");
    } else if (starts_with(tmpl, i, "BALANCE")) {
      out += format_string("%lf", balance);
      i += strlen("BALANCE");
    } else if (starts_with(tmpl, i, "DATE")) {
      const time_t t = now();
      char buf[64];
      out += ctime_r(&t, buf);
      i += strlen("DATE");
    } else if (starts_with(tmpl, i, "EMAIL")) {
      user_full_info full;
      get_user_full_by_uid(user_id, &full);
      out += full.email;
      i += strlen("EMAIL");
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

void DBAccess::notify_balance(int user_id, int account_id, double balance) {
  log_message_src(6, kSource, "user %i reached balance %lf", user_id, balance);
  bool has_template = false;
  const std::string tmpl = first_value(this, "notification_message", &has_template);
  if (!has_template) return;
  const std::string text = expand_notification(tmpl, user_id, account_id, balance);

  SQLResult r;
  select("SELECT email FROM users WHERE id='" + format_string("%i", user_id) + "'", &r);
  if (r.rows.empty() || r.rows[0].empty()) return;

  MailEnvelope mail;
  mail.to = r.rows[0][0];
  mail.from = first_value(this, "notification_message_from");
  mail.subject = first_value(this, "notification_message_subject");
  mail.helo = first_value(this, "smtp_fqdn");
  mail.body = text;
  const std::string relay = first_value(this, "smtp_relay");
  post_mail(mail, relay);

  // The operator's copy; without an address the bus's mailer sends nothing.
  mail.to = first_value(this, "balance_notification_email");
  if (first_value(this, "notification_message_by_traybox") == "yes") {
    TrayMessageRecord tray;
    tray.sender_id = 0;
    tray.receiver_id = user_id;
    tray.subject = mail.subject;
    tray.message = mail.body;
    tray.send_date = now();
    // The charge holds mask kLockCache already; the locked form would wait on it for ever.
    __add_message(tray);
  }
  post_mail(mail, relay);
}
