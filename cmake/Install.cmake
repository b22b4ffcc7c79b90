# What `cmake --install` puts under the prefix, and the Debian package built from it with
# `cpack -G DEB`: the static library, its headers under include/orvo (keeping the subsystem
# folders, which is how the headers include each other), a CMake package and a pkg-config
# file for C++ applications, the orvo command-line tool in bin/, and the script module with its
# type stub where /usr/bin/python3 looks for modules.
include(CMakePackageConfigHelpers)

set(ORVO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/liborvo)

set_target_properties(orvo PROPERTIES EXPORT_NAME orvo)
install(TARGETS orvo EXPORT liborvoTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS orvo_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(dir ${ORVO_SUBSYSTEMS})
  install(DIRECTORY ${CMAKE_SOURCE_DIR}/${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/orvo/${dir}
          FILES_MATCHING PATTERN "*.h")
endforeach()

install(EXPORT liborvoTargets NAMESPACE liborvo:: DESTINATION ${ORVO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/liborvoConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/liborvoConfig.cmake INSTALL_DESTINATION ${ORVO_CMAKE_DIR})
# Before 1.0 a minor release may change the interface.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/liborvoConfigVersion.cmake
                                 COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/liborvoConfig.cmake ${CMAKE_BINARY_DIR}/liborvoConfigVersion.cmake
        DESTINATION ${ORVO_CMAKE_DIR})

# The pkg-config file names absolute paths, and the package generator installs under another
# prefix than the configured one: its prefix line is filled in when installing.
set(ORVO_PC_PREFIX "@ORVO_PC_PREFIX@")
# The metrics endpoint's HTTP library, which the static library does not carry.
set(ORVO_PC_EXTRA_LIBS " -lcpp-httplib")
if(ORVO_SANITIZE_LINK_FLAGS)
  string(JOIN " " sanitize_flags "" ${ORVO_SANITIZE_LINK_FLAGS})
  set(ORVO_PC_EXTRA_LIBS "${ORVO_PC_EXTRA_LIBS}${sanitize_flags}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/liborvo.pc.in ${CMAKE_BINARY_DIR}/liborvo.pc.in @ONLY)

# Debian's interpreter reads modules of the system prefix from lib/python3/dist-packages and
# those of /usr/local (and, by the same layout, any other prefix) from
# lib/python3.<minor>/dist-packages.
set(ORVO_PYTHON_VERSION ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR})
math(EXPR ORVO_NEXT_PYTHON_MINOR "${Python3_VERSION_MINOR} + 1")
install(CODE "
  set(pc_dir \"${CMAKE_BINARY_DIR}/pkgconfig-install\")
  set(ORVO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_BINARY_DIR}/liborvo.pc.in\" \"\${pc_dir}/liborvo.pc\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\" TYPE FILE
       FILES \"\${pc_dir}/liborvo.pc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(python_dir lib/python3/dist-packages)
  else()
    set(python_dir lib/python${ORVO_PYTHON_VERSION}/dist-packages)
  endif()
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${python_dir}\" TYPE MODULE
       FILES \"$<TARGET_FILE:pyorvoiot>\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/\${python_dir}\" TYPE FILE
       FILES \"${CMAKE_SOURCE_DIR}/bindings/pyorvoiot.pyi\")
")

set(CPACK_PACKAGE_NAME liborvo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Node library for small networked devices, with its Python module")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "liborvo developers <liborvo@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_PACKAGE_DESCRIPTION
    "liborvo.a with its C++ headers, CMake package and pkg-config file,\nand the pyorvoiot module for the system Python ${ORVO_PYTHON_VERSION}.")
# The module runs only under the interpreter version it was built for.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Applications linking the static library need the HTTP library's link file too.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "python3 (>= ${ORVO_PYTHON_VERSION}), python3 (<< ${Python3_VERSION_MAJOR}.${ORVO_NEXT_PYTHON_MINOR}), libcpp-httplib-dev")
include(CPack)
