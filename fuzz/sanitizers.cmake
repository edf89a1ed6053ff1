# Included by the top-level CMakeLists.txt before the libraries when
# KAVO_FUZZ is on: every library is compiled with libFuzzer's coverage
# instrumentation and with AddressSanitizer and UndefinedBehaviorSanitizer,
# so a fault anywhere below a fuzz target stops the run with a report.
# Only clang has libFuzzer; fuzz/run_all.sh configures such a build.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KAVO_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)")
endif()
set(KAVO_SANITIZERS address,undefined)
add_compile_options(-fsanitize=fuzzer-no-link,${KAVO_SANITIZERS} -fno-sanitize-recover=all
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=${KAVO_SANITIZERS})
