# What `cmake --install` puts where, and the Debian package CPack builds from it
# (scripts/package). Paths follow GNUInstallDirs, so a /usr prefix on Debian puts
# the library in /usr/lib/<multiarch>.
#
#   bin/            kivpro-cli, kivsim (and kivpro, the desktop program, when built)
#   lib/.../        libtravox.so.0 (+ the libtravox.so link), pkgconfig/travox.pc,
#                   cmake/Travox/ (find_package(Travox) -> Travox::travox)
#   include/        travox.h
#   share/kivpro/   program/ (the sample device family), work/ (a sample working folder)
#   lib/udev/rules.d/70-kivpro.rules
#   lib/systemd/system/kivpro-station@.service, lib/sysusers.d/kivpro.conf
#   share/man/man1/ kivpro-cli.1.gz, kivsim.1.gz (and kivpro.1.gz)
#   share/doc/kivpro/ README.md, copyright, changelog.gz
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PKG_DIR ${PROJECT_SOURCE_DIR}/data/package)

install(TARGETS travox EXPORT TravoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
install(TARGETS travox LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/include/travox.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TravoxTargets NAMESPACE Travox:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Travox)
configure_package_config_file(${KIV_PKG_DIR}/TravoxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TravoxConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Travox)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TravoxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TravoxConfig.cmake ${PROJECT_BINARY_DIR}/TravoxConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Travox)
# The .pc file finds its prefix from where it lies, so an installed tree can move.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${KIV_PKG_DIR}/travox.pc.in ${PROJECT_BINARY_DIR}/travox.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/travox.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

set(KIV_PROGRAMS kivpro-cli kivsim)
if(TARGET kivpro)
  list(APPEND KIV_PROGRAMS kivpro)
  install(FILES ${KIV_PKG_DIR}/kivpro.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
endif()
install(TARGETS ${KIV_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/program ${PROJECT_SOURCE_DIR}/data/work
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kivpro
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/data/udev/70-kivpro.rules DESTINATION lib/udev/rules.d)
# The station as a service (one instance per line) and the account it runs as.
install(FILES ${PROJECT_SOURCE_DIR}/data/systemd/kivpro-station@.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/data/systemd/kivpro.sysusers DESTINATION lib/sysusers.d RENAME kivpro.conf)

# Manual pages and the changelog, compressed as Debian wants them (no time stamp).
find_program(KIV_GZIP gzip REQUIRED)
set(KIV_COMPRESSED)
set(KIV_PAGES kivpro-cli kivsim)
if(TARGET kivpro)
  list(APPEND KIV_PAGES kivpro)
endif()
foreach(page ${KIV_PAGES})
  set(VERSION ${PROJECT_VERSION})
  configure_file(${PROJECT_SOURCE_DIR}/data/man/${page}.1 ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/man/${page}.1.gz
    COMMAND ${KIV_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/man/${page}.1
    DEPENDS ${PROJECT_BINARY_DIR}/man/${page}.1)
  list(APPEND KIV_COMPRESSED ${PROJECT_BINARY_DIR}/man/${page}.1.gz)
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
configure_file(${KIV_PKG_DIR}/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${KIV_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog)
list(APPEND KIV_COMPRESSED ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_target(kiv_compressed_docs ALL DEPENDS ${KIV_COMPRESSED})
install(FILES ${KIV_PKG_DIR}/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivpro)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivpro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KivPro developers <kivpro@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "program portable media players over USB, many at once")
set(CPACK_PACKAGE_DESCRIPTION
  "KivPro is the tool that a factory line or a service bench uses to program\n"
  "portable media players over USB, many devices at once, and to prepare what\n"
  "goes onto them: FAT disk images and card-ISP burn files.\n"
  "\n"
  "This package holds libtravox (the device link, with its C header,\n"
  "pkg-config file and CMake package), the command-line front end kivpro-cli,\n"
  "the device simulator kivsim, a sample device family and the udev rule that\n"
  "gives the devices to the plugdev group and the seated user.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kivpro.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# ldconfig runs by trigger; the maintainer scripts make udev reread its rules.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KIV_PKG_DIR}/triggers ${KIV_PKG_DIR}/postinst ${KIV_PKG_DIR}/postrm)
set(CPACK_STRIP_FILES ON)
include(CPack)
