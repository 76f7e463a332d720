# Installation and the Debian package of the Linux build (the Windows installer is built
# elsewhere). The package-linux preset is the Release build installed under /usr; the user
# unit names the driver under whatever prefix the install uses.
include(GNUInstallDirs)

# GNUInstallDirs would name the doc folder after the CMake project (zarn8k_driver); the
# package's name is the one users look for.
set(ZARN_PACKAGE_NAME zarn8k-driver)
set(ZARN_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${ZARN_PACKAGE_NAME})

install(TARGETS zarn8k-driver zarnctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET zarn-devsim)
  install(TARGETS zarn-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# README.md links docs/NAME.md: keep that layout.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/linux/README.Debian
        DESTINATION ${ZARN_DOCDIR})
file(GLOB ZARN_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
if(ZARN_DOCS)
  install(FILES ${ZARN_DOCS} DESTINATION ${ZARN_DOCDIR}/docs)
endif()

# A user unit: each user enables it for their own session; the package enables nothing.
# Written at install time, so that its paths follow the prefix given there
# (cmake --install --prefix DIR) and not only the one configured.
set(ZARN_UNIT_IN ${PROJECT_SOURCE_DIR}/packaging/linux/zarn8k-driver.service.in)
set(ZARN_UNIT ${CMAKE_BINARY_DIR}/packaging/zarn8k-driver.service)
install(CODE "
  set(ZARN_FULL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(ZARN_FULL_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${ZARN_DOCDIR}\")
  configure_file(\"${ZARN_UNIT_IN}\" \"${ZARN_UNIT}\" @ONLY)
")
install(FILES ${ZARN_UNIT} DESTINATION lib/systemd/user)

# Manual pages of the three programs, made from their --help by help2man; the texts that
# only a manual page needs (name line, files, see also) are in packaging/linux/man.
find_program(ZARN_HELP2MAN help2man)
# Not by default in sanitizer and fuzz builds: their programs are not what gets shipped,
# and TSan ones need a narrower address-space layout just to start.
set(ZARN_MAN_PAGES_DEFAULT OFF)
if(ZARN_HELP2MAN AND NOT CMAKE_CROSSCOMPILING AND NOT ZARN_SANITIZE AND NOT ZARN_FUZZ)
  set(ZARN_MAN_PAGES_DEFAULT ON)
endif()
option(ZARN_MAN_PAGES "Make and install the manual pages (needs help2man)" ${ZARN_MAN_PAGES_DEFAULT})
if(ZARN_MAN_PAGES)
  if(NOT ZARN_HELP2MAN)
    message(FATAL_ERROR "ZARN_MAN_PAGES needs help2man (Debian package help2man)")
  endif()
  set(ZARN_MAN_DIR ${CMAKE_BINARY_DIR}/man)
  set(ZARN_MAN_GZ)
  foreach(prog zarn8k-driver zarnctl zarn-devsim)
    if(NOT TARGET ${prog})
      continue()
    endif()
    set(h2m ${PROJECT_SOURCE_DIR}/packaging/linux/man/${prog}.h2m)
    # The defaults the --help texts show are the builder's: the pipe's one is shown for a
    # typical session instead.
    add_custom_command(
      OUTPUT ${ZARN_MAN_DIR}/${prog}.1.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${ZARN_MAN_DIR}
      COMMAND ${CMAKE_COMMAND} -E env XDG_RUNTIME_DIR=/run/user/UID
              ${ZARN_HELP2MAN} --no-info --section=1 --manual "User Commands"
              --source "ZARN 8K Driver ${PROJECT_VERSION}" --version-string=${PROJECT_VERSION}
              --include=${h2m} --output=${ZARN_MAN_DIR}/${prog}.1 $<TARGET_FILE:${prog}>
      COMMAND gzip -9nf ${ZARN_MAN_DIR}/${prog}.1
      DEPENDS ${prog} ${h2m}
      COMMENT "Manual page ${prog}(1)"
      VERBATIM)
    list(APPEND ZARN_MAN_GZ ${ZARN_MAN_DIR}/${prog}.1.gz)
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${ZARN_MAN_GZ})
  install(FILES ${ZARN_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

# Debian's place and form for the licence and the changelog (gzip -9n: no time stamp).
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/linux/changelog ZARN_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT ZARN_CHANGELOG_TOP MATCHES "^${ZARN_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/linux/changelog does not start with version ${PROJECT_VERSION} "
                      "(its first line: ${ZARN_CHANGELOG_TOP}); add an entry for it")
endif()
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/linux/changelog
          > ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/linux/changelog
  VERBATIM)
add_custom_target(changelog_gz ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${ZARN_DOCDIR})

set(ZARN_BASH_COMPLETION ${PROJECT_SOURCE_DIR}/tools/zarnctl/zarnctl.bash)
if(EXISTS ${ZARN_BASH_COMPLETION})
  install(FILES ${ZARN_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME zarnctl)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZARN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZARN 8K Driver developers")
set(ZARN_MAINTAINER "ZARN 8K Driver developers <maintainers@zarn8k-driver.invalid>")
set(CPACK_PACKAGE_CONTACT "${ZARN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "resident driver for ZARN 8K USB pass-through mouse/keyboard devices")
# Debian shows these lines as they are: at most 80 characters each.
set(CPACK_PACKAGE_DESCRIPTION
  "The ZARN 8K driver keeps up to two ZARN 8K devices on serial ports, serves\n"
  "the local configuration UI over a control pipe, lets network clients drive\n"
  "mouse and keyboard over UDP, and replaces device firmware. Includes zarnctl,\n"
  "the command-line client of the control pipe, and zarn-devsim, simulated\n"
  "devices for trying it without hardware.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZARN_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the programs' shared libraries (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
