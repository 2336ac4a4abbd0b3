; Start-up with network
tmpfil talvire.tmp

[windows]
beep=Yes

[Network]
Enabled=1
Server=%NETSERVER%
Drive=N:

TALVIRE win.ini win.ini
