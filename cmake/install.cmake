# Install rules and the Debian package (cpack -G DEB in the build directory):
# the program in bin, its manual page talvire(1) in man1, and in
# share/doc/talvire the copyright, the changelog and the start-up example.
include(GNUInstallDirs)

install(TARGETS talvire RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(NOT WIN32)
  # Debian ships manual pages and changelogs compressed; man and zless read
  # either form.
  find_program(TALVIRE_GZIP gzip)
  function(talvire_gzipped source out)
    if(TALVIRE_GZIP)
      get_filename_component(name ${source} NAME)
      set(gz ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
      add_custom_command(OUTPUT ${gz}
        COMMAND ${TALVIRE_GZIP} -9nc ${CMAKE_CURRENT_SOURCE_DIR}/${source} > ${gz}
        DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${source}
        VERBATIM)
      add_custom_target(talvire_${name} ALL DEPENDS ${gz})
      set(${out} ${gz} PARENT_SCOPE)
    else()
      set(${out} ${CMAKE_CURRENT_SOURCE_DIR}/${source} PARENT_SCOPE)
    endif()
  endfunction()
  talvire_gzipped(man/talvire.1 TALVIRE_MANPAGE)
  talvire_gzipped(packaging/changelog TALVIRE_CHANGELOG)
  install(FILES ${TALVIRE_MANPAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES packaging/copyright ${TALVIRE_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The start-up example; demo.sh, which runs it from a build tree, stays behind.
  install(FILES examples/network.cmd examples/nonet.cmd examples/win.ini examples/mail.ini
    examples/startup.sh examples/startup.bat
    DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

set(CPACK_PACKAGE_NAME talvire)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "edit INI files as a command file directs")
set(CPACK_PACKAGE_DESCRIPTION
  "talvire changes the key=value settings of sectioned INI files as a command\n file directs; meant for start-up scripts that switch configurations.")
set(CPACK_PACKAGE_CONTACT "The talvire developers <maintainers@talvire.invalid>")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Debian wants programs linked dynamically: the package is built from a
  # -DTALVIRE_STATIC=OFF build, and dpkg-shlibdeps gives its dependencies.
  if(NOT TALVIRE_STATIC)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)
