# Install rules: the library, its exported headers, the tools, pkg-config and CMake package files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(CORVANE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/corvane)

install(TARGETS corvane EXPORT corvaneTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Every header of include/ is part of the interface; applications include
# "corvane.h" (or single headers) from <prefix>/include/corvane.
file(GLOB CORVANE_PUBLIC_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
install(FILES ${CORVANE_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane)

install(EXPORT corvaneTargets NAMESPACE corvane:: DESTINATION ${CORVANE_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/corvaneConfig.cmake.in
  ${CMAKE_BINARY_DIR}/corvaneConfig.cmake
  INSTALL_DESTINATION ${CORVANE_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/corvaneConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/corvaneConfig.cmake ${CMAKE_BINARY_DIR}/corvaneConfigVersion.cmake
  DESTINATION ${CORVANE_CMAKE_DIR})

# The pkg-config file names the prefix given at install time
# (cmake --install --prefix), so the install step itself writes it, straight
# into the destination: two installs of one build tree to different
# prefixes, even at the same time, never share a file.
install(CODE "
  set(CORVANE_PC_IN \"${CMAKE_SOURCE_DIR}/cmake/corvane.pc.in\")
  set(CORVANE_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(CORVANE_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(CORVANE_VERSION \"${PROJECT_VERSION}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/corvanepc.cmake\")
")

# The MIB text of the SNMP agent's objects, where net-snmp's tools look for
# MIB files under the prefix (<prefix>/share/snmp/mibs).
install(FILES ${CMAKE_SOURCE_DIR}/mgmt/PGM-MIB.txt DESTINATION ${CMAKE_INSTALL_DATADIR}/snmp/mibs)
