OBX5 traybox

https://www.example.net/
/
Network sockets could not be initialised.
Accounts
Account
Tariff services
Periodic services
Service
Cost
Switch the Internet off
Switch the Internet on
Balance
per period
Personal page
Settings...
About...
Exit
Connection
Server:
Port:
Login:
Password:
Refresh every (s):
Web server:
Other settings
Switch the Internet on at start
Switch the Internet off on exit
Start when I log in
Remember the entered data
Language:
OK
Cancel
Messages
Close
Delete

The server's version %s differs from this program's version %s.
New messages
You have new messages from your provider.
Other services
Settings
The language changes when the program starts again.
