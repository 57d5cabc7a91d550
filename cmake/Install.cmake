# Install and package rules. Linux: the public headers with the platform
# layer's SDK headers, the platform library, both modules, qvxregsvr and
# qvxhost, a CMake package (find_package(QvxContainerDMO), imported target
# QvxContainerDMO::QvxContainerDMO) and a pkg-config file. Windows: the two
# DLLs, each with a version resource and stripped in release builds, and the
# public headers. Included from the top-level CMakeLists.txt.
include(GNUInstallDirs)

set(QVX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qvxcontainerdmo)
install(FILES ${CMAKE_SOURCE_DIR}/include/qvxdmo.h ${CMAKE_SOURCE_DIR}/include/qvxsamples.h
        DESTINATION ${QVX_INSTALL_INCLUDEDIR})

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
  install(TARGETS QvxContainerDMO QvxSampleDmos RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  return()
endif()

include(CMakePackageConfigHelpers)
set(QVX_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/qvxcontainerdmo)
set(QVX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/QvxContainerDMO)

install(DIRECTORY ${CMAKE_SOURCE_DIR}/platform/include/ DESTINATION ${QVX_INSTALL_INCLUDEDIR}/platform
        FILES_MATCHING PATTERN "*.h")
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
write_basic_package_version_file(${CMAKE_BINARY_DIR}/QvxContainerDMOConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/QvxContainerDMOConfig.cmake ${CMAKE_BINARY_DIR}/QvxContainerDMOConfigVersion.cmake
        DESTINATION ${QVX_INSTALL_CMAKEDIR})

# pkg-config: paths relative to the .pc file, so that the tree can move.
file(RELATIVE_PATH qvx_pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_SOURCE_DIR}/cmake/qvxcontainerdmo.pc.in ${CMAKE_BINARY_DIR}/qvxcontainerdmo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qvxcontainerdmo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
