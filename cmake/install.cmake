# Install rules: the program in bin, its manual page talvire(1) in man1, and
# the start-up example in share/doc/talvire/examples. The Debian package
# (debian/) installs these and adds its copyright, changelog and bash
# completion.
include(GNUInstallDirs)

install(TARGETS talvire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  install(FILES man/talvire.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # The start-up example; demo.sh, which runs it from a build tree, stays behind.
  install(FILES examples/network.cmd examples/nonet.cmd examples/win.ini examples/mail.ini
    examples/startup.sh examples/startup.bat
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()
