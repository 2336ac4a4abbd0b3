# Install rules and the Debian package (cpack -G DEB in the build directory):
# the program in bin, its manual page talvire(1) in man1.
include(GNUInstallDirs)

install(TARGETS talvire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  # Debian ships manual pages compressed; man reads either form.
  find_program(TALVIRE_GZIP gzip)
  if(TALVIRE_GZIP)
    set(TALVIRE_MANPAGE ${CMAKE_CURRENT_BINARY_DIR}/talvire.1.gz)
    add_custom_command(OUTPUT ${TALVIRE_MANPAGE}
      COMMAND ${TALVIRE_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/man/talvire.1 > ${TALVIRE_MANPAGE}
      DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/man/talvire.1
      VERBATIM)
    add_custom_target(talvire_manpage ALL DEPENDS ${TALVIRE_MANPAGE})
  else()
    set(TALVIRE_MANPAGE ${CMAKE_CURRENT_SOURCE_DIR}/man/talvire.1)
  endif()
  install(FILES ${TALVIRE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME talvire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edit INI files as a command file directs")
set(CPACK_PACKAGE_DESCRIPTION
  "talvire changes the key=value settings of sectioned INI files as a command\n file directs; meant for start-up scripts that switch configurations.")
set(CPACK_PACKAGE_CONTACT "talvire developers")
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # A static program needs no libraries; a dynamic one gets its dependencies
  # from dpkg-shlibdeps.
  if(NOT TALVIRE_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)
