include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS korvanta korvanta_static EXPORT KorvantaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/korvanta/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/korvanta FILES_MATCHING PATTERN "*.h")
install(EXPORT KorvantaTargets NAMESPACE Korvanta:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Korvanta)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/KorvantaConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(CMakeFindDependencyMacro)\nfind_dependency(Threads)\n"
  "include(\"\${CMAKE_CURRENT_LIST_DIR}/KorvantaTargets.cmake\")\n")
configure_package_config_file(${CMAKE_CURRENT_BINARY_DIR}/KorvantaConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KorvantaConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Korvanta)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KorvantaConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KorvantaConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KorvantaConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Korvanta)

file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/korvanta.pc.in
  "prefix=\${pcfiledir}/../..\nlibdir=\${prefix}/@CMAKE_INSTALL_LIBDIR@\nincludedir=\${prefix}/@CMAKE_INSTALL_INCLUDEDIR@\n\n"
  "Name: korvanta\nDescription: Korvanta wavelet image codec\nVersion: @PROJECT_VERSION@\n"
  "Libs: -L\${libdir} -lkorvanta\nLibs.private: -lpthread\nCflags: -I\${includedir}\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/korvanta.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvanta.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvanta.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
