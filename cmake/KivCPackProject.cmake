# Read by cpack before it builds the packages, through CPACK_PROJECT_CONFIG_FILE
# (made by cmake/KivInstall.cmake), which sets _kiv_lib, the built library, and
# _kiv_dir, a scratch folder, first.
#
# libtravox0's Depends: what dpkg-shlibdeps finds for the built library. CPack is
# not asked to run it on that package, since it would then also add maintainer
# scripts that call ldconfig, which the package's ldconfig trigger does instead.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(REMOVE_RECURSE "${_kiv_dir}")
  # dpkg-shlibdeps wants a debian/control in its working folder; it reads nothing of it.
  file(WRITE "${_kiv_dir}/debian/control" "")
  execute_process(COMMAND dpkg-shlibdeps -O "${_kiv_lib}"
    WORKING_DIRECTORY "${_kiv_dir}"
    OUTPUT_VARIABLE _kiv_out ERROR_VARIABLE _kiv_err RESULT_VARIABLE _kiv_rc
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _kiv_rc EQUAL 0 OR NOT _kiv_out MATCHES "^shlibs:Depends=")
    message(FATAL_ERROR "dpkg-shlibdeps on ${_kiv_lib} failed: ${_kiv_err}")
  endif()
  string(REGEX REPLACE "^shlibs:Depends=" "" CPACK_DEBIAN_LIBTRAVOX0_PACKAGE_DEPENDS "${_kiv_out}")
  file(REMOVE_RECURSE "${_kiv_dir}")
endif()
