# Writes the linker's dynamic list of the daemon: the symbols the network
# module takes from the executable, and nothing else. Exporting every symbol
# (-rdynamic) would keep every function of the daemon alive through section
# garbage collection and stop link-time optimisation from dropping or
# inlining any of them. The module's unversioned undefined symbols are the
# daemon's own (the system libraries' come with a version); the ones the
# daemon does not define are ignored by the linker. The file is rewritten
# only when the list changes, so an unchanged module does not relink the
# daemon.
#
#   cmake -DNM=<nm> -DMODULE=<orvmetricd-net.so> -DOUT=<file> -P exportList.cmake

execute_process(COMMAND ${NM} -D --undefined-only ${MODULE}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} -D ${MODULE}: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(names "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line MATCHES "^U ([^@ ]+)$")
    list(APPEND names "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(SORT names)
list(REMOVE_DUPLICATES names)
set(text "/* Generated from the network module's undefined symbols; do not edit. */\n{\n")
foreach(n IN LISTS names)
  string(APPEND text "  \"${n}\";\n")
endforeach()
string(APPEND text "};\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
