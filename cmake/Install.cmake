# Install and package rules. Linux: the public headers with the platform
# layer's SDK headers (not its test hooks), the platform library with a
# versioned SONAME, both modules, qvxregsvr and qvxhost, a CMake package
# (find_package(QvxContainerDMO), imported target
# QvxContainerDMO::QvxContainerDMO) and a pkg-config file. Windows: the two
# DLLs, each with a version resource and stripped in release builds (no
# import libraries: clients reach the servers through COM), the public
# headers and a CMake package for mingw-w64 and MSVC-style clients.
# Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QVX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qvxcontainerdmo)
set(QVX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QvxContainerDMO)
install(FILES ${CMAKE_SOURCE_DIR}/include/qvxdmo.h ${CMAKE_SOURCE_DIR}/include/qvxsamples.h
        ${CMAKE_SOURCE_DIR}/include/qvxsdk.h DESTINATION ${QVX_INSTALL_INCLUDEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QvxContainerDMOConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)

if(WIN32)
  foreach(module QvxContainerDMO QvxSampleDmos)
    set(QVX_FILE_NAME ${module})
    if(module STREQUAL "QvxContainerDMO")
      set(QVX_FILE_DESCRIPTION "Container DMO: a chain of DMOs as one DMO")
    else()
      set(QVX_FILE_DESCRIPTION "Sample audio effect DMOs")
    endif()
    configure_file(${CMAKE_SOURCE_DIR}/resources/QvxVersion.rc ${CMAKE_BINARY_DIR}/${module}Version.rc @ONLY)
    target_sources(${module} PRIVATE ${CMAKE_BINARY_DIR}/${module}Version.rc)
    target_link_options(${module} PRIVATE $<$<CONFIG:Release,MinSizeRel>:-s>)
  endforeach()
  install(FILES $<TARGET_FILE:QvxContainerDMO> $<TARGET_FILE:QvxSampleDmos> DESTINATION ${CMAKE_INSTALL_BINDIR})
  configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QvxContainerDMOConfigWindows.cmake.in
    ${CMAKE_BINARY_DIR}/QvxContainerDMOConfig.cmake INSTALL_DESTINATION ${QVX_INSTALL_CMAKEDIR}
    PATH_VARS QVX_INSTALL_INCLUDEDIR CMAKE_INSTALL_BINDIR)
  install(FILES ${CMAKE_BINARY_DIR}/QvxContainerDMOConfig.cmake ${CMAKE_BINARY_DIR}/QvxContainerDMOConfigVersion.cmake
          DESTINATION ${QVX_INSTALL_CMAKEDIR})
  return()
endif()

set(QVX_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/qvxcontainerdmo)

# The test and tool hooks stay out of the SDK.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/include/ DESTINATION ${QVX_INSTALL_INCLUDEDIR}/platform
        FILES_MATCHING PATTERN "*.h" PATTERN "qvx_platform_hooks.h" EXCLUDE PATTERN "qvx_window_hooks.h" EXCLUDE)
set_target_properties(qvxplatform PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS qvxplatform LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The modules find the platform library beside their folder; the programs
# in the library folder.
set_target_properties(QvxContainerDMO QvxSampleDmos PROPERTIES INSTALL_RPATH "$ORIGIN/..")
install(TARGETS QvxContainerDMO QvxSampleDmos LIBRARY DESTINATION ${QVX_MODULE_DIR})
file(RELATIVE_PATH qvx_bin_to_lib ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
set_target_properties(qvxregsvr qvxhost PROPERTIES INSTALL_RPATH "$ORIGIN/${qvx_bin_to_lib}")
install(TARGETS qvxregsvr qvxhost RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/QvxContainerDMOConfig.cmake.in
  ${CMAKE_BINARY_DIR}/QvxContainerDMOConfig.cmake INSTALL_DESTINATION ${QVX_INSTALL_CMAKEDIR}
  PATH_VARS QVX_INSTALL_INCLUDEDIR QVX_MODULE_DIR CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_BINDIR)
install(FILES ${CMAKE_BINARY_DIR}/QvxContainerDMOConfig.cmake ${CMAKE_BINARY_DIR}/QvxContainerDMOConfigVersion.cmake
        DESTINATION ${QVX_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the .pc file, so that the tree can move.
file(RELATIVE_PATH qvx_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/qvxcontainerdmo.pc.in ${CMAKE_BINARY_DIR}/qvxcontainerdmo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvxcontainerdmo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
