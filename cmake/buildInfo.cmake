# Writes the source that tells the build's version and commit. Runs on every
# build; the file is rewritten only when its text changes, so an unchanged
# tree does not relink.
#   -DSRC=<source dir> -DOUT=<file> -DVERSION=<x.y.z> [-DCOMMIT=<override>]
if(NOT COMMIT)
  execute_process(COMMAND git -C "${SRC}" rev-parse --short=12 HEAD
    OUTPUT_VARIABLE COMMIT OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR COMMIT STREQUAL "")
    set(COMMIT "unknown")
  else()
    execute_process(COMMAND git -C "${SRC}" status --porcelain --untracked-files=no
      OUTPUT_VARIABLE dirty ERROR_QUIET)
    if(NOT dirty STREQUAL "")
      set(COMMIT "${COMMIT}-dirty")
    endif()
  endif()
endif()
set(text "// Generated at build time; do not edit.\n#include \"pkg/orvCore/buildInfo.h\"\n\nnamespace orvcore {\nconst char* BuildVersion() { return \"${VERSION}\"; }\nconst char* BuildCommit() { return \"${COMMIT}\"; }\n}  // namespace orvcore\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
