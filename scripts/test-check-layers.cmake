# The layer check on small trees: each case is one source in an otherwise
# empty tree (with the two client headers the check tells from the server's)
# and whether the check must refuse it.
#   cmake -DKREL_WORK_DIR=<scratch folder> -P scripts/test-check-layers.cmake
cmake_minimum_required(VERSION 3.16)
if(NOT KREL_WORK_DIR)
  message(FATAL_ERROR "usage: cmake -DKREL_WORK_DIR=<folder> -P test-check-layers.cmake")
endif()

# file | include | refused (1) or accepted (0)
set(cases
  "engine/a.cpp|platform/process.h|0"
  "engine/a.cpp|engine/b.h|0"
  "engine/a.cpp|b.h|0"
  "engine/a.cpp|krelcom/krelparams.h|0"
  "engine/a.cpp|cli/options.h|1"
  "engine/a.cpp|krelcom/krelobject.h|1"
  "engine/a.cpp|../cli/options.h|1"
  "platform/a.h|engine/krel.h|1"
  "gst/a.cpp|krelcom/krelcom.h|0"
  "gst/a.cpp|krelcom/version.h|0"
  "gst/a.cpp|krelcom/dllserver.h|1"
  "gst/a.cpp|engine/krel.h|1"
  "audioio/a.cpp|engine/records.h|1"
  "runtime/a.cpp|krelcom/krelobject.h|1"
  "include/krelcom/a.h|platform/com.h|1"
  "tests/engine/a_test.cpp|engine/krel.h|0"
  "tests/engine/a_test.cpp|cli/options.h|0"
  "engine/a.cpp|nowhere/x.h|1"
)

set(failures "")
set(n 0)
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 file)
  list(GET case 1 header)
  list(GET case 2 refused)
  math(EXPR n "${n} + 1")
  set(tree ${KREL_WORK_DIR}/tree-${n})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/include/krelcom/krelcom.h "\n")
  file(WRITE ${tree}/include/krelcom/krelparams.h "\n")
  file(WRITE ${tree}/${file} "// a case\n#include <vector>\n  #  include \"${header}\"\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DKREL_SOURCE_DIR=${tree}
    -P ${CMAKE_CURRENT_LIST_DIR}/check-layers.cmake
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(refused)
    if(status EQUAL 0 OR NOT out MATCHES "${file}:3: ")
      string(APPEND failures "${file} including ${header} was not refused at its line:\n${out}\n")
    endif()
  elseif(NOT status EQUAL 0)
    string(APPEND failures "${file} including ${header} was refused:\n${out}\n")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
