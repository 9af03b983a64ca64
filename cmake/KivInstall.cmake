# What `cmake --install` puts where, and the Debian packages CPack builds from it
# (scripts/package). Paths follow GNUInstallDirs, so a /usr prefix on Debian puts
# the library in /usr/lib/<multiarch>. Every install rule belongs to the component
# of one package:
#
#   libtravox0      lib/.../libtravox.so.0 (-> libtravox.so.<version>);
#                   share/doc/libtravox0/
#   libtravox-dev   include/travox.h, lib/.../libtravox.so, lib/.../pkgconfig/travox.pc,
#                   lib/.../cmake/Travox/ (find_package(Travox) -> Travox::travox);
#                   share/doc/libtravox-dev/
#   kivpro-cli      bin/kivpro-cli, share/man/man1/kivpro-cli.1.gz,
#                   share/bash-completion/completions/kivpro-cli (app/cli/CMakeLists.txt),
#                   share/kivpro/program/ (the sample device family), share/kivpro/work/
#                   (a sample working folder), lib/udev/rules.d/70-kivpro.rules,
#                   lib/systemd/system/kivpro-station@.service, lib/sysusers.d/kivpro.conf;
#                   share/doc/kivpro-cli/ (with README.md)
#   kivsim          bin/kivsim, share/man/man1/kivsim.1.gz; share/doc/kivsim/
#   kivpro          bin/kivpro, share/man/man1/kivpro.1.gz, share/applications/kivpro.desktop,
#                   share/icons/hicolor/{scalable,48x48}/apps/kivpro.{svg,png},
#                   share/metainfo/org.example.kivpro.metainfo.xml; share/doc/kivpro/
#                   (only when the desktop program is built)
#
# `cmake --install DIR` installs them all; `--component NAME` one package's files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIV_PKG_DIR ${PROJECT_SOURCE_DIR}/data/package)
set(KIV_PACKAGES libtravox0 libtravox-dev kivpro-cli kivsim)
if(TARGET kivpro)
  list(APPEND KIV_PACKAGES kivpro)
endif()

# libtravox0 and libtravox-dev.
install(TARGETS travox EXPORT TravoxTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT libtravox0 NAMELINK_COMPONENT libtravox-dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/travox.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT libtravox-dev)
install(EXPORT TravoxTargets NAMESPACE Travox:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Travox
  COMPONENT libtravox-dev)
configure_package_config_file(${KIV_PKG_DIR}/TravoxConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TravoxConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Travox)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TravoxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TravoxConfig.cmake ${PROJECT_BINARY_DIR}/TravoxConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Travox COMPONENT libtravox-dev)
# The .pc file finds its prefix from where it lies, so an installed tree can move.
file(RELATIVE_PATH KIV_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${KIV_PKG_DIR}/travox.pc.in ${PROJECT_BINARY_DIR}/travox.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/travox.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT libtravox-dev)

# kivpro-cli: the program, the sample family and working folder, the udev rule, the
# station as a service (one instance per line) and the account it runs as.
install(TARGETS kivpro-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kivpro-cli)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/data/program ${PROJECT_SOURCE_DIR}/data/work
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kivpro COMPONENT kivpro-cli
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
install(FILES ${PROJECT_SOURCE_DIR}/data/udev/70-kivpro.rules DESTINATION lib/udev/rules.d
  COMPONENT kivpro-cli)
install(FILES ${PROJECT_SOURCE_DIR}/data/systemd/kivpro-station@.service DESTINATION lib/systemd/system
  COMPONENT kivpro-cli)
install(FILES ${PROJECT_SOURCE_DIR}/data/systemd/kivpro.sysusers DESTINATION lib/sysusers.d
  RENAME kivpro.conf COMPONENT kivpro-cli)

# kivsim.
install(TARGETS kivsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kivsim)

# kivpro: the desktop program, its desktop entry, its icon as SVG and as a 48 px PNG
# made from the SVG at build time (rsvg-convert, from librsvg2-bin), and its AppStream
# metadata, whose component id is the reverse domain name of the project's home page.
if(TARGET kivpro)
  install(TARGETS kivpro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kivpro)
  install(FILES ${KIV_PKG_DIR}/kivpro.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
    COMPONENT kivpro)
  install(FILES ${KIV_PKG_DIR}/org.example.kivpro.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
    COMPONENT kivpro)
  set(KIV_ICON_SVG ${PROJECT_SOURCE_DIR}/app/ui/icons/kivpro.svg)
  install(FILES ${KIV_ICON_SVG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
    COMPONENT kivpro)
  find_program(KIV_RSVG_CONVERT rsvg-convert)
  if(KIV_RSVG_CONVERT)
    set(KIV_ICON_PNG ${PROJECT_BINARY_DIR}/icons/48x48/kivpro.png)
    add_custom_command(OUTPUT ${KIV_ICON_PNG}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/icons/48x48
      COMMAND ${KIV_RSVG_CONVERT} --width 48 --height 48 --format png --output ${KIV_ICON_PNG} ${KIV_ICON_SVG}
      DEPENDS ${KIV_ICON_SVG} VERBATIM)
    add_custom_target(kiv_icon_png ALL DEPENDS ${KIV_ICON_PNG})
    install(FILES ${KIV_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/48x48/apps
      COMPONENT kivpro)
  else()
    message(STATUS "rsvg-convert not found: the 48 px icon of kivpro is not made "
                   "(scripts/bootstrap installs librsvg2-bin)")
  endif()
endif()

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
  # Each page goes with its program, whose package is named after it.
  install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT ${page})
endforeach()
configure_file(${KIV_PKG_DIR}/changelog.in ${PROJECT_BINARY_DIR}/doc/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND ${KIV_GZIP} -9nf -k ${PROJECT_BINARY_DIR}/doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog)
list(APPEND KIV_COMPRESSED ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_target(kiv_compressed_docs ALL DEPENDS ${KIV_COMPRESSED})
# Every package has its copyright and changelog in /usr/share/doc/<package>.
foreach(pkg ${KIV_PACKAGES})
  install(FILES ${KIV_PKG_DIR}/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${pkg} COMPONENT ${pkg})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivpro-cli
  COMPONENT kivpro-cli)
# lintian's overrides, each with its reason (data/package/<package>.lintian-overrides).
foreach(pkg ${KIV_PACKAGES})
  if(EXISTS ${KIV_PKG_DIR}/${pkg}.lintian-overrides)
    install(FILES ${KIV_PKG_DIR}/${pkg}.lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      RENAME ${pkg} COMPONENT ${pkg})
  endif()
endforeach()

# Nothing may be installed outside the packages' components (CPack would leave it out).
get_cmake_property(KIV_COMPONENTS COMPONENTS)
foreach(component ${KIV_COMPONENTS})
  if(NOT component IN_LIST KIV_PACKAGES)
    message(FATAL_ERROR "install component '${component}' is none of the packages ${KIV_PACKAGES}: "
      "give the install() rule a COMPONENT (cmake/KivInstall.cmake)")
  endif()
endforeach()

# The control files of libtravox0: its shlibs and symbols files (data/package/
# libtravox0.symbols, the exported functions at the version node TRAVOX_0) and the
# ldconfig trigger. CPack would call ldconfig from generated maintainer scripts
# for a package whose shared libraries it reads (shlibdeps or generated shlibs), so
# it reads none of libtravox0: the shlibs file is written here and the package's
# Depends come from dpkg-shlibdeps on the built library (cmake/KivCPackProject.cmake).
set(KIV_DEB_DIR ${PROJECT_BINARY_DIR}/deb)
configure_file(${KIV_PKG_DIR}/shlibs.in ${KIV_DEB_DIR}/libtravox0/shlibs @ONLY)
configure_file(${KIV_PKG_DIR}/libtravox0.symbols ${KIV_DEB_DIR}/libtravox0/symbols COPYONLY)
configure_file(${KIV_PKG_DIR}/triggers ${KIV_DEB_DIR}/libtravox0/triggers COPYONLY)
file(GENERATE OUTPUT ${KIV_DEB_DIR}/project.cmake CONTENT
  "set(_kiv_lib \"$<TARGET_FILE:travox>\")\nset(_kiv_dir \"${KIV_DEB_DIR}/shlibdeps\")\ninclude(\"${PROJECT_SOURCE_DIR}/cmake/KivCPackProject.cmake\")\n")

# The Debian packages, one per component, all of the source package kivpro.
set(CPACK_GENERATOR DEB)
set(CPACK_PROJECT_CONFIG_FILE ${KIV_DEB_DIR}/project.cmake)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${KIV_PACKAGES})
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_PACKAGE_NAME kivpro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KivPro developers <kivpro@example.org>")
set(CPACK_DEBIAN_PACKAGE_SOURCE kivpro)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://kivpro.example.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Depends on another package of the same build ask for the same version.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_STRIP_FILES ON)
foreach(pkg ${KIV_PACKAGES})
  string(TOUPPER ${pkg} PKG)
  set(CPACK_DEBIAN_${PKG}_PACKAGE_NAME ${pkg})
endforeach()

# The descriptions: the first line is the synopsis.
set(KIV_ABOUT
  "KivPro is the tool that a factory line or a service bench uses to program\n"
  "portable media players over USB, many devices at once, and to prepare what\n"
  "goes onto them: FAT disk images and card-ISP burn files.\n")
set(KIV_LIB_ABOUT
  "libtravox finds the attached devices and speaks the vendor-command protocol\n"
  "of their in-system-programming core, with the command codes of each device\n"
  "family read from its TRAVOX.ini. Its interface is plain C.\n")

set(CPACK_DEBIAN_LIBTRAVOX0_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBTRAVOX0_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_LIBTRAVOX0_PACKAGE_CONTROL_EXTRA
  ${KIV_DEB_DIR}/libtravox0/shlibs ${KIV_DEB_DIR}/libtravox0/symbols ${KIV_DEB_DIR}/libtravox0/triggers)
set(CPACK_DEBIAN_LIBTRAVOX0_DESCRIPTION
  "device link of KivPro's portable media players - shared library\n" ${KIV_LIB_ABOUT}
  "\n"
  "This package holds the shared library.")

set(CPACK_DEBIAN_LIBTRAVOX-DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_LIBTRAVOX-DEV_DEPENDS libtravox0)
set(CPACK_DEBIAN_LIBTRAVOX-DEV_DESCRIPTION
  "device link of KivPro's portable media players - development files\n" ${KIV_LIB_ABOUT}
  "\n"
  "This package holds what programs built against libtravox need: the header\n"
  "travox.h, the pkg-config file travox.pc and the CMake package Travox\n"
  "(find_package(Travox) gives the target Travox::travox).")

set(CPACK_COMPONENT_KIVPRO-CLI_DEPENDS libtravox0)
set(CPACK_DEBIAN_KIVPRO-CLI_PACKAGE_SUGGESTS kivsim)
# The group, the station's account and the udev rule applied (data/package/postinst).
set(CPACK_DEBIAN_KIVPRO-CLI_PACKAGE_CONTROL_EXTRA ${KIV_PKG_DIR}/postinst ${KIV_PKG_DIR}/postrm)
set(CPACK_DEBIAN_KIVPRO-CLI_DESCRIPTION
  "program portable media players over USB - command line\n" ${KIV_ABOUT}
  "\n"
  "This package holds kivpro-cli, the command-line front end for scripts and\n"
  "headless line PCs, with the station service kivpro-station@.service that\n"
  "programs each unit the moment it is plugged in, a sample device family and\n"
  "working folder, and the udev rule that gives the family's devices to the\n"
  "user at the seat and to the group kivpro, which the package creates.")

set(CPACK_DEBIAN_KIVSIM_DESCRIPTION
  "simulator of the devices KivPro programs\n"
  "kivsim answers the vendor-command protocol of a device family as its\n"
  "portable media players would, up to 25 devices on a local socket, with their\n"
  "NAND, reserved-area drives, firmware and faults to inject on demand.\n"
  "kivpro-cli and kivpro use them with --sim, so that programming runs, scripts\n"
  "and line set-ups can be tried without hardware.")

set(CPACK_COMPONENT_KIVPRO_DEPENDS kivpro-cli libtravox0)
# The window needs the platform plugins (xcb, wayland) and the SVG image plugin for its
# icons at run time; neither is linked, so dpkg-shlibdeps does not find them.
set(CPACK_DEBIAN_KIVPRO_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6")
set(CPACK_DEBIAN_KIVPRO_DESCRIPTION
  "program portable media players over USB - desktop program\n" ${KIV_ABOUT}
  "\n"
  "This package holds kivpro, the operator's window (Qt 6): it programs every\n"
  "attached device at once with one row per unit, browses and changes the\n"
  "reserved area of a device, and builds disk images and card-ISP burn files.")

foreach(var CPACK_DEBIAN_LIBTRAVOX0_DESCRIPTION CPACK_DEBIAN_LIBTRAVOX-DEV_DESCRIPTION
    CPACK_DEBIAN_KIVPRO-CLI_DESCRIPTION CPACK_DEBIAN_KIVSIM_DESCRIPTION CPACK_DEBIAN_KIVPRO_DESCRIPTION)
  string(REPLACE ";" "" ${var} "${${var}}")
endforeach()
include(CPack)
