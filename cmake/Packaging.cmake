# Installation and the Debian package of the Linux build (the Windows installer is built
# elsewhere). Package from a Release build configured with CMAKE_INSTALL_PREFIX=/usr (the
# package-linux preset): the user unit names the driver by its installed path.
include(GNUInstallDirs)

# GNUInstallDirs would name the doc folder after the CMake project (zarn8k_driver); the
# package's name is the one users look for.
set(ZARN_PACKAGE_NAME zarn8k-driver)
set(ZARN_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${ZARN_PACKAGE_NAME})
set(ZARN_FULL_DOCDIR ${CMAKE_INSTALL_PREFIX}/${ZARN_DOCDIR})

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
configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/zarn8k-driver.service.in
               ${CMAKE_BINARY_DIR}/packaging/zarn8k-driver.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/zarn8k-driver.service
        DESTINATION lib/systemd/user)

set(ZARN_BASH_COMPLETION ${PROJECT_SOURCE_DIR}/tools/zarnctl/zarnctl.bash)
if(EXISTS ${ZARN_BASH_COMPLETION})
  install(FILES ${ZARN_BASH_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME zarnctl)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZARN_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "ZARN 8K Driver developers")
set(CPACK_PACKAGE_CONTACT "ZARN 8K Driver developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "resident driver for ZARN 8K USB pass-through mouse/keyboard devices")
set(CPACK_PACKAGE_DESCRIPTION
  "The ZARN 8K driver keeps up to two ZARN 8K devices on serial ports, serves the local\n"
  "configuration UI over a control pipe, lets network clients drive mouse and keyboard\n"
  "over UDP, and replaces device firmware. Includes zarnctl, the command-line client of\n"
  "the control pipe, and zarn-devsim, simulated devices for trying it without hardware.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZARN 8K Driver developers")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the programs' shared libraries (dpkg-shlibdeps, in dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
