# Runs at install time, inside cmake_install.cmake: fills in qelmc.pc for
# the prefix being installed to and installs it, with DESTDIR and the
# install manifest as for any other file. The variables QELMC_PC_* come from
# the install rule in install.cmake. No function here: file(INSTALL) records
# the file in the manifest of the scope it runs in.
set(QELMC_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
foreach(qelmc_pc_dir LIBDIR INCLUDEDIR)
  if(NOT IS_ABSOLUTE "${QELMC_PC_${qelmc_pc_dir}}")
    set(QELMC_PC_${qelmc_pc_dir} "\${prefix}/${QELMC_PC_${qelmc_pc_dir}}")
  endif()
endforeach()
if(NOT IS_ABSOLUTE "${QELMC_PC_DESTINATION}")
  set(QELMC_PC_DESTINATION "${CMAKE_INSTALL_PREFIX}/${QELMC_PC_DESTINATION}")
endif()
# One staging file per prefix: installs to different prefixes may run at
# the same time.
string(MD5 qelmc_pc_tag "${CMAKE_INSTALL_PREFIX}")
set(qelmc_pc_file "${QELMC_PC_STAGING}/${qelmc_pc_tag}/qelmc.pc")
configure_file("${QELMC_PC_TEMPLATE}" "${qelmc_pc_file}" @ONLY)
file(INSTALL DESTINATION "${QELMC_PC_DESTINATION}" TYPE FILE
  FILES "${qelmc_pc_file}")
