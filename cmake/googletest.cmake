# GoogleTest built from its sources with this build's compiler, flags and
# C++ library: an installed GoogleTest is built for one C++ library
# (Debian's for libstdc++), and a test program cannot mix two. Its targets
# carry the names find_package(GTest) gives, GTest::gtest and
# GTest::gtest_main. Its own warnings are not this project's to fix, so it
# is built without -Werror; nothing of it is installed.
set(INSTALL_GTEST OFF CACHE BOOL "Install GoogleTest along" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "Build GoogleMock" FORCE)
get_directory_property(qelmc_compile_options COMPILE_OPTIONS)
list(REMOVE_ITEM qelmc_compile_options -Werror)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${qelmc_compile_options}")
add_subdirectory(${QELMC_GTEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest
  EXCLUDE_FROM_ALL)
if(QELMC_WERROR)
  add_compile_options(-Werror)
endif()
