"""The mail tests' SMTP sink handler: aiosmtpd's Mailbox, which also keeps the name the client
greeted with (HELO or EHLO) in an X-Helo header of each stored mail.

Used as: python3 -m aiosmtpd -n -l HOST:PORT -c helo_mailbox.HeloMailbox MAILDIR, with this
folder on PYTHONPATH."""
from aiosmtpd.handlers import Mailbox


class HeloMailbox(Mailbox):
    def prepare_message(self, session, envelope):
        message = super().prepare_message(session, envelope)
        message["X-Helo"] = session.host_name or ""
        return message
