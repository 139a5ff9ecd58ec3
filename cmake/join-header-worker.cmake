# Writes the header worker as the program serves it (cmake -P; SOURCE_WEB, VENDOR and OUT given):
# the parser library's minified build, utils.js and dicom.js, then header-worker.js, in one script.
# A worker waits on each script it loads, a request to the program's scheme that the page's thread
# relays while it is busy with the scan, before it can take work; this one it gets with its start.
# The first three run as they do when loaded alone, as classic scripts in the worker's global
# scope; header-worker.js keeps its strict mode and its own scope inside a function. Finding the
# others loaded before it, it loads nothing itself (run alone, it loads them).
foreach(var SOURCE_WEB VENDOR OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "join-header-worker.cmake needs -D${var}=...")
  endif()
endforeach()

set(bundle "// js/app/header-worker-bundle.js, joined at build time from js/vendor/dicomParser.min.js, js/app/utils.js,\n")
string(APPEND bundle "// js/app/dicom.js and js/app/header-worker.js.\n")

# The library's source map is not served.
file(READ ${VENDOR}/dicomParser.min.js part)
string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "" part "${part}")
string(APPEND bundle "// ---- js/vendor/dicomParser.min.js\n${part}\n")
foreach(name utils.js dicom.js)
  file(READ ${SOURCE_WEB}/js/app/${name} part)
  string(APPEND bundle "// ---- js/app/${name}\n${part}")
endforeach()
file(READ ${SOURCE_WEB}/js/app/header-worker.js part)
string(APPEND bundle "// ---- js/app/header-worker.js\n;(function () {\n${part}})();\n")
file(WRITE ${OUT} "${bundle}")
