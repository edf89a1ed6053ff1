# Writes the link options that make kavo-get hold every core function the
# plugin calls: one -Wl,--undefined=<symbol> for each of the plugin's undefined
# symbols of our own namespace, so the linker takes exactly those objects
# (and what they need) out of the static libraries. The file is rewritten
# only when the list changes, so the executable is relinked only then.
#   cmake -DNM=<nm> -DPLUGIN=<kavo-python.so> -DOUT=<file> -P plugin_symbols.cmake
execute_process(COMMAND ${NM} -D --undefined-only ${PLUGIN}
  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Cannot list the undefined symbols of ${PLUGIN}")
endif()
string(REGEX MATCHALL "U [^\n]+" entries "${listing}")
set(options "")
foreach(entry ${entries})
  string(REGEX REPLACE "^U " "" symbol "${entry}")
  if(symbol MATCHES "4kavo")
    string(APPEND options "-Wl,--undefined=${symbol}\n")
  endif()
endforeach()
set(previous "")
if(EXISTS ${OUT})
  file(READ ${OUT} previous)
endif()
if(NOT previous STREQUAL options)
  file(WRITE ${OUT} "${options}")
endif()
