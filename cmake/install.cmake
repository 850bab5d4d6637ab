# What `cmake --install` puts where: the tool and the simulator, the library
# (shared and static) with its header, a pkg-config file and a CMake
# package, and the manual pages and shell completions of the tree. Tests,
# benchmarks and fuzz targets stay in the build directory.
include(CMakePackageConfigHelpers)

if(CMAKE_SYSTEM_NAME STREQUAL "FreeBSD")
  set(qelmc_default_pkgconfigdir libdata/pkgconfig)
else()
  set(qelmc_default_pkgconfigdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endif()
set(QELMC_PKGCONFIGDIR ${qelmc_default_pkgconfigdir} CACHE STRING
  "Where qelmc.pc is installed, relative to the prefix")
set(QELMC_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qelmc)

install(TARGETS radoz-ode duzed-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS qelmc_shared qelmc_static EXPORT qelmcTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/lib/qelmc.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# find_package(qelmc): the targets file finds the prefix from its own place,
# so the installed tree can be moved.
install(EXPORT qelmcTargets NAMESPACE qelmc:: DESTINATION ${QELMC_CMAKEDIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/qelmcConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_SOURCE_DIR}/cmake/qelmcConfig.cmake
  ${PROJECT_BINARY_DIR}/qelmcConfigVersion.cmake
  DESTINATION ${QELMC_CMAKEDIR})

# pkg-config. The library uses nothing of the C++ runtime and starts no
# threads, so a C program links even the static library with no more than
# -lqelmc. The file names the prefix of the install itself, which `cmake
# --install --prefix` may change, so it is filled in then.
install(CODE "
  set(QELMC_PC_TEMPLATE \"${PROJECT_SOURCE_DIR}/lib/qelmc.pc.in\")
  set(QELMC_PC_STAGING \"${PROJECT_BINARY_DIR}/pkgconfig\")
  set(QELMC_PC_DESTINATION \"${QELMC_PKGCONFIGDIR}\")
  set(QELMC_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(QELMC_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(QELMC_PC_VERSION \"${PROJECT_VERSION}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/qelmc_pc.cmake\")
")

# Manual pages and completions.
foreach(page radoz-ode.1 duzed-sim.1 qelmc.3)
  string(REGEX REPLACE ".*\\.([0-9])$" "man\\1" section ${page})
  install(FILES ${PROJECT_SOURCE_DIR}/man/${page}
    DESTINATION ${CMAKE_INSTALL_MANDIR}/${section})
endforeach()
# `man qelmc_connect` and the like: for each public function of qelmc.h a
# page that sources qelmc.3, where the functions are described together.
# The list is read from the header, so a change to it configures anew.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/lib/qelmc.h)
file(STRINGS ${PROJECT_SOURCE_DIR}/lib/qelmc.h qelmc_api_lines
  REGEX "^QELMC_API ")
foreach(line IN LISTS qelmc_api_lines)
  string(REGEX MATCH "qelmc_[a-z0-9_]+[ ]*\\(" name "${line}")
  string(REGEX REPLACE "[ ]*\\($" "" name "${name}")
  set(link ${PROJECT_BINARY_DIR}/man3/${name}.3)
  file(CONFIGURE OUTPUT ${link} CONTENT ".so man3/qelmc.3\n")
  install(FILES ${link} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/completion/radoz-ode.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME radoz-ode)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_radoz-ode
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
