include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS keltrix_engine EXPORT keltrixTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The public headers, included as <keltrix/...>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/engine/include/keltrix
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(EXPORT keltrixTargets
  NAMESPACE keltrix::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keltrix)
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/keltrixConfig.cmake.in
  ${PROJECT_BINARY_DIR}/keltrixConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keltrix)
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/keltrixConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/keltrixConfig.cmake
  ${PROJECT_BINARY_DIR}/keltrixConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/keltrix)
