@echo off
rem Start-up: puts win.ini and mail.ini (beside this file) into the
rem configuration chosen at boot:  startup.bat net  or  startup.bat nonet
cd /d "%~dp0"
if "%1"=="nonet" goto nonet
if "%NETSERVER%"=="" set NETSERVER=fileserv
talvire network.cmd
goto end
:nonet
talvire nonet.cmd
:end
