# What `cmake --install` puts in place: the library, its headers under include/ostrel (those of
# src/hash under include/ostrel/hash, as the sources name them), the CMake package
# (find_package(ostrel) gives the target ostrel::ostrel) and the pkg-config file ostrel.pc. A
# host includes them as <ostrel/user.h>; the headers themselves include each other by their
# plain names, so include/ostrel stays on the include path too.
include(CMakePackageConfigHelpers)
string(REPLACE ";" " " OSTREL_PC_MODULES "${OSTREL_PKG_MODULES}")

install(TARGETS ostrel EXPORT ostrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

file(GLOB OSTREL_PUBLIC_HEADERS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/src/*.h
  ${PROJECT_SOURCE_DIR}/src/backends/*.h
  ${PROJECT_SOURCE_DIR}/platform/uuid/*.h
  ${PROJECT_SOURCE_DIR}/platform/halvix/*.h
  ${PROJECT_SOURCE_DIR}/platform/quarnet/quarnet.h)
file(GLOB OSTREL_HASH_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/hash/*.h)
install(FILES ${OSTREL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)
install(FILES ${OSTREL_HASH_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel/hash)

set(OSTREL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ostrel)
install(EXPORT ostrelTargets NAMESPACE ostrel:: DESTINATION ${OSTREL_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ostrelConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ostrelConfig.cmake INSTALL_DESTINATION ${OSTREL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ostrelConfig.cmake ${PROJECT_BINARY_DIR}/ostrelConfigVersion.cmake
  DESTINATION ${OSTREL_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so an install under --prefix works as is. A
# static library needs its dependencies on every link; a shared one only for static links.
if(OSTREL_BUILD_SHARED)
  set(OSTREL_PC_REQUIRES "Requires.private")
  set(OSTREL_PC_LIBS "Libs: -L\${libdir} -lostrel\nLibs.private: -pthread -ldl")
else()
  set(OSTREL_PC_REQUIRES "Requires")
  set(OSTREL_PC_LIBS "Libs: -L\${libdir} -lostrel -pthread -ldl")
endif()
file(RELATIVE_PATH OSTREL_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel.pc.in ${PROJECT_BINARY_DIR}/ostrel.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ostrel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The node as a systemd service: ostrel-node@.service (one instance per configuration file) and
# the user it runs as, under the prefix's lib/systemd/system and lib/sysusers.d, both of which
# systemd reads for the prefixes /usr and /usr/local. The unit names the command by the prefix
# configured here.
if(OSTREL_BUILD_TOOLS)
  set(OSTREL_UNIT_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrel-node@.service.in ${PROJECT_BINARY_DIR}/ostrel-node@.service @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ostrel-node@.service DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/ostrel.sysusers DESTINATION lib/sysusers.d RENAME ostrel.conf)
endif()
