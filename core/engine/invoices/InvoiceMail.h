#pragma once
// One mail with an attachment, handed to the bus as a MailMessage (code 40) that the bus's
// mailer sends later. The sender, the HELO name and the relay come from the settings at send.
// Thread-safety: one thread per object; the DBAccess must outlive it.
#include <string>

class DBAccess;

// What the mail carries; the sender side is the settings'.
struct InvoiceMessage {
  std::string to_address;
  std::string to_name;
  std::string subject;
  std::string body;
  std::string attach_data;
  std::string attach_type;
  std::string attach_name;
};

class InvoiceMail {
 public:
  // Used when notification_message_from, smtp_fqdn or smtp_relay has no value.
  static constexpr const char* kDefaultSender = "billing@localhost";
  static constexpr const char* kDefaultHelo = "localhost";
  static constexpr const char* kDefaultRelay = "127.0.0.1";

  InvoiceMail(DBAccess* dba, InvoiceMessage message);

  void set_body(const std::string& body) { message_.body = body; }
  void clear_attachment();
  // data, when not empty, is the attachment; else the file at path, read whole. ENOENT,
  // and the message unchanged, when that file cannot be opened.
  [[nodiscard]] int attach(const std::string& path, const std::string& name, const std::string& data,
                           const std::string& type);
  // Posts the mail on the bus: 0 once the bus owns it. EINVAL, nothing posted, when the
  // recipient, the sender or the HELO name is empty or holds CR, LF, NUL, '<' or '>' (the
  // SMTP dialogue would refuse it later, with nobody left to tell); the bus's error when it
  // takes no message (ENOBUFS: the mail queue is full). Logs why it posted nothing.
  // invoice_id above 0: the mailer counts that invoice as mailed once the relay took it;
  // unmailed: it is offered as never mailed, and not sent once counted meanwhile.
  [[nodiscard]] int send(int invoice_id = 0, bool unmailed = false);

 private:
  DBAccess* const dba_;
  InvoiceMessage message_;
};
