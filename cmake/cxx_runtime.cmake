# The library and the tool use the C++ language but nothing of its runtime
# library: no exceptions, no run-time type information, no containers or
# strings that allocate. The linker is then told to record only the shared
# libraries a binary really uses, since the C++ compiler names its runtime,
# libm and libgcc_s on every link; so the tool and the shared library need
# nothing beyond the C library (and the thread library where the system
# keeps it apart) when they run. Unwind tables stay, so that an exception
# thrown by a C++ caller's callback still passes through the library's
# frames on every platform, as it would with exceptions enabled.
include(CheckLinkerFlag)
check_linker_flag(CXX -Wl,--as-needed QELMC_LINKER_AS_NEEDED)

function(qelmc_compile_without_cxx_runtime target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -funwind-tables>)
endfunction()

function(qelmc_link_without_cxx_runtime target)
  if(QELMC_LINKER_AS_NEEDED)
    target_link_options(${target} PRIVATE -Wl,--as-needed)
  endif()
endfunction()
