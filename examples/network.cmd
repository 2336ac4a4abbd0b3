; Start-up with network: the file server's drive and on-line mail.
; NETSERVER names the file server (at most 12 characters are taken).
tmpfil talvire.tmp
envmaxlen 12

[windows]
beep=Yes

[Network]
Enabled=1
Server=%NETSERVER%
Drive=N:

TALVIRE win.ini win.ini
reset

[Connection]
Mode=online
Server=%NETSERVER%

[Folders]
Inbox=N:\MAIL\INBOX
Outbox=N:\MAIL\OUTBOX

[Startup]
CheckMail=Yes

TALVIRE mail.ini mail.ini
