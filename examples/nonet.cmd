; Start-up without network: no server drive, mail kept on the local disk.
tmpfil talvire.tmp

[windows]
beep=No

[Network]
Enabled=0
Server=none
Drive=

TALVIRE win.ini win.ini
reset

[Connection]
Mode=offline
Server=none

[Folders]
Inbox=C:\MAIL\INBOX
Outbox=C:\MAIL\OUTBOX

[Startup]
CheckMail=No

TALVIRE mail.ini mail.ini
