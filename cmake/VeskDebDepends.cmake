# CPack reads this before each package it makes (CPACK_PROJECT_CONFIG_FILE). For the
# Debian package: Depends from dpkg-shlibdeps run on the agent, as CPack's own
# CPACK_DEBIAN_PACKAGE_SHLIBDEPS would, without the ldconfig maintainer scripts that
# come with it. Without dpkg-shlibdeps the package declares no Depends.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_VESK_DPKG_SHLIBDEPS)
  # dpkg-shlibdeps wants a debian/control beside it; an empty one will do.
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/vesk-shlibdeps)
  file(REMOVE_RECURSE ${work})
  file(WRITE ${work}/debian/control "")
  execute_process(
    COMMAND ${CPACK_VESK_DPKG_SHLIBDEPS} -O ${CPACK_VESK_AGENT_FILE}
    WORKING_DIRECTORY ${work}
    RESULT_VARIABLE status
    OUTPUT_VARIABLE found
    ERROR_VARIABLE problem
    OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(REMOVE_RECURSE ${work})
  if(NOT status EQUAL 0 OR NOT found MATCHES "^shlibs:Depends=(.+)$")
    message(FATAL_ERROR "dpkg-shlibdeps on ${CPACK_VESK_AGENT_FILE} failed (${status}): ${problem}")
  endif()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
endif()
