#pragma once
// One mail: what smtp_send needs to deliver it. Empty attachment data means no attachment.
#include <string>

struct MailEnvelope {
  std::string to;
  std::string from;
  std::string subject;
  std::string body;
  std::string helo;
  std::string attach_data;
  std::string attach_type;
  std::string attach_name;
};
