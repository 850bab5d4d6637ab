# find_package(qelmc): the imported targets qelmc::qelmc (shared library)
# and qelmc::qelmc_static, each with the directory of qelmc.h.
include("${CMAKE_CURRENT_LIST_DIR}/qelmcTargets.cmake")
