# make uninstall: cmake -DKRELCOM_ROOT=<DESTDIR><PREFIX> -P cmake/uninstall.cmake
# Unregisters the installed module where the registry names it, removes the
# files listed in the manifest that make install left there, then the
# manifest and the directories that only KrelCom uses, when empty.
cmake_policy(SET CMP0057 NEW)  # if(... IN_LIST ...)
if(NOT KRELCOM_ROOT)
  message(FATAL_ERROR "KRELCOM_ROOT (DESTDIR and PREFIX) is not set")
endif()
set(manifest "${KRELCOM_ROOT}/share/krelcom/install_manifest.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "nothing to uninstall: ${manifest} does not exist")
endif()
file(STRINGS "${manifest}" installed)
# The registration goes first, while the module it names is still there to
# unregister itself (krelreg -u loads it); one left behind would point at a
# deleted file. Not registered is no failure here.
if("bin/krelreg" IN_LIST installed AND "lib/krelcom/KrelCom.so" IN_LIST installed
   AND EXISTS "${KRELCOM_ROOT}/bin/krelreg" AND EXISTS "${KRELCOM_ROOT}/lib/krelcom/KrelCom.so")
  execute_process(COMMAND "${KRELCOM_ROOT}/bin/krelreg" --list OUTPUT_VARIABLE registrations
                  ERROR_QUIET)
  file(REAL_PATH "${KRELCOM_ROOT}/lib/krelcom/KrelCom.so" module)
  string(FIND "${registrations}" " ${module}\n" at)
  if(NOT at EQUAL -1)
    execute_process(COMMAND "${KRELCOM_ROOT}/bin/krelreg" -u "${module}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE said ERROR_VARIABLE said)
    string(STRIP "${said}" said)
    message(STATUS "Unregistering: ${said}")
    if(NOT status EQUAL 0)
      message(WARNING "the registration of ${module} stays (krelreg -u gave ${status}); "
                      "krelreg --prune removes it once the module is gone")
    endif()
  endif()
endif()
foreach(rel IN LISTS installed)
  set(path "${KRELCOM_ROOT}/${rel}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  endif()
  # Python compiles what it imports into __pycache__ beside it.
  if(rel MATCHES "/krelcom/__init__\\.py$")
    get_filename_component(package "${path}" DIRECTORY)
    list(APPEND packages "${package}")
    file(REMOVE_RECURSE "${package}/__pycache__")
  endif()
endforeach()
foreach(package IN LISTS packages)
  file(GLOB left "${package}/*")
  if(NOT left)
    file(REMOVE_RECURSE "${package}")
  endif()
endforeach()
foreach(dir share/krelcom include/krelcom lib/krelcom)
  file(GLOB left "${KRELCOM_ROOT}/${dir}/*")
  if(IS_DIRECTORY "${KRELCOM_ROOT}/${dir}" AND NOT left)
    file(REMOVE_RECURSE "${KRELCOM_ROOT}/${dir}")
  endif()
endforeach()
