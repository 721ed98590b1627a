# The include check of the layers (cmake/layers.cmake): every #include "..."
# of a layer's file that names a file of another layer must name a layer the
# including one uses, directly or through the layers it names. Run by the
# build before anything compiles, so an include that runs upwards or in a
# circle fails the build with the line that has it.
#
#   cmake -DSRC=<src dir> -DDATA=<build>/generated/layers.cmake -P layerCheck.cmake

cmake_minimum_required(VERSION 3.25)
include(${DATA})
foreach(layer IN LISTS ORV_LAYERS)
  foreach(f IN LISTS ORV_FILES_${layer})
    set("ORV_OWNER_${f}" ${layer})
  endforeach()
endforeach()

set(faults "")
foreach(layer IN LISTS ORV_LAYERS)
  foreach(f IN LISTS ORV_FILES_${layer})
    file(STRINGS ${SRC}/${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    get_filename_component(fdir ${f} DIRECTORY)
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" inc "${line}")
      if(EXISTS ${SRC}/${inc})
        set(rel ${inc})
      elseif(EXISTS ${SRC}/${fdir}/${inc})
        cmake_path(SET rel NORMALIZE "${fdir}/${inc}")
      else()
        continue()  # a generated header or one outside src/
      endif()
      set(owner "${ORV_OWNER_${rel}}")
      if(owner STREQUAL "" OR owner IN_LIST ORV_ALLOWED_${layer})
        continue()
      endif()
      # The line number, for the message.
      file(STRINGS ${SRC}/${f} all)
      set(n 0)
      foreach(l IN LISTS all)
        math(EXPR n "${n} + 1")
        if(l STREQUAL line)
          break()
        endif()
      endforeach()
      if(layer IN_LIST ORV_ALLOWED_${owner})
        set(why "${ORV_DIR_${owner}} uses ${ORV_DIR_${layer}}, so this include runs upwards, in a circle")
      else()
        set(why "${ORV_DIR_${layer}} does not use ${ORV_DIR_${owner}}")
      endif()
      set(uses "")
      foreach(a IN LISTS ORV_ALLOWED_${layer})
        if(NOT a STREQUAL layer)
          list(APPEND uses "${ORV_DIR_${a}}")
        endif()
      endforeach()
      list(JOIN uses ", " uses)
      if(uses STREQUAL "")
        set(uses "nothing")
      endif()
      string(APPEND faults "src/${f}:${n}: error: #include \"${inc}\": ${why}"
        " (its orv_layer line in CMakeLists.txt allows: ${uses})\n")
    endforeach()
  endforeach()
endforeach()
if(faults)
  # Unformatted, one line per fault, as compilers write theirs.
  message("${faults}")
  message(FATAL_ERROR "includes against the layers of the source tree (docs/DESIGN.md, \"Layers\")")
endif()
