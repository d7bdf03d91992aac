# What `cmake --install` lays out, and the packages CPack makes of it. Only the agent,
# the Java API and the documents are installed; tests and benchmarks never are.
#
#   lib/veskline/libveskline.so     -agentpath:<prefix>/lib/veskline/libveskline.so
#   share/java/veskline.jar         the Java API
#   share/maven-repo/org/veskline/veskline/<version>/
#                                   the same as a Maven artifact: jar, POM, sources, Javadoc
#   share/doc/veskline/             README.md, CHANGELOG.md, docs/
#
# The agent sits in a directory of its own rather than the multiarch library
# directory: it is loaded by path, never linked against, so the package needs no
# ldconfig and has no maintainer scripts (see VeskDebDepends.cmake).

install(TARGETS veskline LIBRARY DESTINATION lib/veskline)
install(FILES ${VESK_JAR} DESTINATION share/java)
install(FILES ${VESK_MAVEN_FILES} DESTINATION share/maven-repo/${VESK_MAVEN_ARTIFACT_PATH})
install(FILES README.md CHANGELOG.md DESTINATION share/doc/veskline)
install(DIRECTORY docs/ DESTINATION share/doc/veskline/docs)

set(CPACK_PACKAGE_NAME veskline)
set(CPACK_PACKAGE_VENDOR "Veskline")
set(CPACK_PACKAGE_CONTACT "Veskline developers <veskline@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "JVM TI agent that carries an advice context id from a Java thread to the threads it starts or wakes")
set(CPACK_PACKAGE_DESCRIPTION
  "Loaded with -agentpath:/usr/lib/veskline/libveskline.so, the agent carries an advice context id \
from a Java thread to the threads it starts or wakes. The Java API is /usr/share/java/veskline.jar.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB TGZ)
# The archive unpacks to usr/..., the same layout as the Debian package: tar -C / -xzf.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION java)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "default-jre-headless | java17-runtime-headless")
# The C and C++ runtime the library links against, as dpkg-shlibdeps finds them, asked
# when the package is made. Not through CPack's own CPACK_DEBIAN_PACKAGE_SHLIBDEPS: that
# also adds ldconfig postinst and postrm scripts for any library under /usr/lib, and a
# postrm leaves a removed package behind in state rc.
find_program(VESK_DPKG_SHLIBDEPS dpkg-shlibdeps)
set(CPACK_VESK_DPKG_SHLIBDEPS "${VESK_DPKG_SHLIBDEPS}")
set(CPACK_VESK_AGENT_FILE ${PROJECT_BINARY_DIR}/${CMAKE_SHARED_LIBRARY_PREFIX}veskline${CMAKE_SHARED_LIBRARY_SUFFIX})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/VeskDebDepends.cmake)
include(CPack)
