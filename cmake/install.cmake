# SPDX-License-Identifier: MIT
# Install rules: headers under include/zolt, the library, a CMake package
# (zolt::zolt) and a pkg-config file.  Both package files locate the prefix
# from where they were installed, so `cmake --install --prefix` anywhere works.
include(CMakePackageConfigHelpers)

install(TARGETS zolt EXPORT zoltTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/include/zolt
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/include/zolt/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/zolt)

set(ZOLT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zolt)
install(EXPORT zoltTargets NAMESPACE zolt:: DESTINATION ${ZOLT_CMAKE_DIR})
configure_package_config_file(cmake/zoltConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zoltConfig.cmake
  INSTALL_DESTINATION ${ZOLT_CMAKE_DIR})
# The interface keeps its names and records within a major version.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zoltConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zoltConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/zoltConfigVersion.cmake
  DESTINATION ${ZOLT_CMAKE_DIR})

# pkg-config: the prefix is found relative to the .pc file, unless the
# directories were given as absolute paths.
set(zolt_pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(ZOLT_PC_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(ZOLT_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  file(RELATIVE_PATH zolt_pc_up /root/${zolt_pc_dir} /root)
  string(REGEX REPLACE "/$" "" zolt_pc_up "${zolt_pc_up}")
  set(ZOLT_PC_PREFIX "\${pcfiledir}/${zolt_pc_up}")
  set(ZOLT_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(ZOLT_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(ZOLT_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# What `pkg-config --static` adds for libzolt.a: the library is C++ inside.
set(ZOLT_PC_LIBS_PRIVATE "-lstdc++ -lpthread")
if(CMAKE_DL_LIBS)
  string(APPEND ZOLT_PC_LIBS_PRIVATE " -l${CMAKE_DL_LIBS}")
endif()
configure_file(cmake/zolt.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zolt.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zolt.pc DESTINATION ${zolt_pc_dir})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/zolt)
