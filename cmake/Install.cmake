# The camera library as an installed package, as a C++ library ships one (`cmake --install build/release --prefix P`):
#   P/include/libkavro/<folder>/*.h            every header of the library, in the folders the tree includes them by
#   P/lib/libkavro_<folder>.a                  the folders' static libraries
#   P/lib/cmake/libkavro/                      find_package(libkavro CONFIG): the target kavro::kavro
#   P/lib/pkgconfig/libkavro.pc                pkg-config --cflags --libs libkavro
# The headers are installed whole: the public ones (library/LibKavro.h, the services' interfaces) include the
# records and contracts of every folder below them. Only the library is installed; the programs and tools are not.
include(CMakePackageConfigHelpers)

set(KAVRO_LIBRARY_VERSION 17.0.0)
set(KAVRO_LAYERS kavro_foundation kavro_disk kavro_queue_engine kavro_queue_ptp kavro_files kavro_db
                 kavro_connection kavro_settings kavro_media kavro_control kavro_library)
set(KAVRO_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/libkavro)

install(TARGETS kavro ${KAVRO_LAYERS} EXPORT libkavro-targets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT libkavro-targets NAMESPACE kavro:: DESTINATION ${KAVRO_PACKAGE_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/libkavro/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/libkavro
        FILES_MATCHING PATTERN "*.h")

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/libkavroConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/package/libkavroConfig.cmake INSTALL_DESTINATION ${KAVRO_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/libkavroConfigVersion.cmake
                                 VERSION ${KAVRO_LIBRARY_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/libkavroConfig.cmake
              ${PROJECT_BINARY_DIR}/package/libkavroConfigVersion.cmake DESTINATION ${KAVRO_PACKAGE_DIR})

# The libraries from the top of the stack down, so that a linker reading them once finds every symbol.
set(KAVRO_PC_LIBS)
list(REVERSE KAVRO_LAYERS)
foreach(layer IN LISTS KAVRO_LAYERS)
  string(APPEND KAVRO_PC_LIBS " -l${layer}")
endforeach()
# Relocatable: the prefix is found from where the file lies, so `cmake --install --prefix` anywhere holds.
file(RELATIVE_PATH KAVRO_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KAVRO_PC_TO_PREFIX "${KAVRO_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/libkavro.pc.in ${PROJECT_BINARY_DIR}/package/libkavro.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/libkavro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
