"""Decodes one stored mail for the mail tests, with the standard email package.

Usage: mail_decode.py FILE. Prints one field a line, each value as hex:
  subject HEX / body HEX / mail_from HEX / rcpt_to HEX / helo HEX
  attachment TYPE_HEX NAME_HEX DATA_HEX   (one line per further part)
  max_line N                              (longest line of the file, without its end)
"""
import email
import email.header
import sys


def hx(value):
    if value is None:
        return ""
    if isinstance(value, str):
        value = value.encode("utf-8")
    return value.hex()


def main():
    raw = open(sys.argv[1], "rb").read()
    msg = email.message_from_bytes(raw)
    subject = msg["Subject"]
    if subject is not None:
        subject = str(email.header.make_header(email.header.decode_header(subject)))
    print("subject", hx(subject))
    parts = msg.get_payload() if msg.is_multipart() else [msg]
    print("body", hx(parts[0].get_payload(decode=True)) if parts else "")
    for part in parts[1:]:
        print("attachment", hx(part.get_content_type()), hx(part.get_filename()), hx(part.get_payload(decode=True)))
    print("mail_from", hx(msg["X-MailFrom"]))
    print("rcpt_to", hx(msg["X-RcptTo"]))
    print("helo", hx(msg["X-Helo"]))
    lines = raw.split(b"\n")
    print("max_line", max(len(line.rstrip(b"\r")) for line in lines))


if __name__ == "__main__":
    main()
