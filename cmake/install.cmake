# What `cmake --install` puts in place: the library, the headers a host includes under
# include/ostrel (those of src/hash under include/ostrel/hash, as the sources name them), the
# CMake package (find_package(ostrel) gives the target ostrel::ostrel) and the pkg-config file
# ostrel.pc. A host includes them as <ostrel/user.h>, with only include/ on its include path:
# the headers include each other in quotes, which the compiler looks up beside the including
# header first, so a host's own session.h or types.h never stands in for ours. Internals (the
# file's I/O seam, its test hooks, the block layer's wire and stores) are not installed.
include(CMakePackageConfigHelpers)
string(REPLACE ";" " " OSTREL_PC_MODULES "${OSTREL_PKG_MODULES}")

install(TARGETS ostrel EXPORT ostrelTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The public headers and every header they include; the consumer test compiles each of them on
# its own against the install, so one that includes a header left out here fails there.
set(OSTREL_PUBLIC_HEADERS
  src/authenticate.h src/backend.h src/client.h src/clock.h src/cluster.h src/cluster_config.h
  src/cluster_node.h src/cluster_session.h src/data.h src/data_op_block.h src/domain.h
  src/entity_manager.h src/exception.h src/export.h src/flat_map.h src/gpo.h src/gpo_default.h
  src/group.h src/hash.h src/import.h src/index.h src/ostrel.h src/password_forms.h
  src/password_hasher.h src/plugin.h src/postgres_backend_factory.h src/postgres_session.h
  src/service.h src/session.h src/session_block.h src/session_intercepting_store.h src/types.h
  src/user.h
  src/backends/cluster_backend.h src/backends/domain_manifest.h src/backends/file.h
  src/backends/pg_client.h src/backends/postgres_backend.h src/backends/postgres_image.h
  platform/uuid/ostrel_uuid.h platform/halvix/halvix.h platform/quarnet/quarnet.h)
list(TRANSFORM OSTREL_PUBLIC_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
install(FILES ${OSTREL_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel)
install(FILES ${PROJECT_SOURCE_DIR}/src/hash/sha512.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/ostrel/hash)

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
