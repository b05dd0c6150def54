# The Python module krelcom (pybind11), built when pybind11 is there for the
# system's Python 3. The package is laid out in the build tree as it is
# installed, so tests import it from $BUILD/python with PYTHONPATH alone:
#   python/krelcom/__init__.py, __init__.pyi, py.typed, _location.py, _krelcom.*.so
# It finds KrelCom.so by the path _location.py holds (relative to the
# package), or by $KRELCOM_MODULE.

# Debian's python3-pybind11 and python3-dev belong to /usr/bin/python3; an
# interpreter earlier on PATH (pyenv, a venv) would not find them.
if(EXISTS /usr/bin/python3)
  set(krel_default_python /usr/bin/python3)
else()
  find_program(krel_default_python python3)
endif()
set(KREL_PYTHON "${krel_default_python}" CACHE FILEPATH "the Python 3 the module is built for")
set(Python_EXECUTABLE "${KREL_PYTHON}")
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 CONFIG QUIET)

if(NOT pybind11_FOUND OR NOT KREL_PYTHON)
  message(STATUS "krelcom for Python: not built (no pybind11 for ${KREL_PYTHON})")
  return()
endif()

set(KREL_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)
set(KREL_PYTHON_PACKAGE ${KREL_PYTHON_DIR}/krelcom)
# PREFIX/lib/python3.X/dist-packages: where Debian's Python looks under
# /usr/local; any other PREFIX needs PYTHONPATH.
set(KREL_PYTHON_INSTALL_DIR
  lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages)

# Not stripped (NO_EXTRAS): test_symbols reads the extension's symbol table to
# show it holds nothing of the engine, in the installed build too. (The
# build's own link-time optimisation still applies.)
pybind11_add_module(krelcom_python MODULE NO_EXTRAS
  ${CMAKE_SOURCE_DIR}/python/src/krelcom_module.cpp)
krel_target_flags(krelcom_python)
krel_layer(krelcom_python python)
set_target_properties(krelcom_python PROPERTIES OUTPUT_NAME _krelcom
  LIBRARY_OUTPUT_DIRECTORY ${KREL_PYTHON_PACKAGE})
# The readers of outside audio and krelenc's output rules, neither of which
# holds anything of the engine: the encoding goes through KrelCom.so alone
# (tests/python/test_symbols.py holds the extension to that). Their symbols
# stay inside the extension.
target_link_libraries(krelcom_python PRIVATE krel_cli_output krel_audioio ${CMAKE_DL_LIBS})
target_link_options(krelcom_python PRIVATE -Wl,--exclude-libs,ALL)
add_dependencies(krelcom_python KrelCom)

set(krel_python_sources __init__.py __init__.pyi py.typed batch/__init__.py batch/__main__.py
  batch/loudness.py)
set(krel_python_copies "")
foreach(f ${krel_python_sources})
  add_custom_command(OUTPUT ${KREL_PYTHON_PACKAGE}/${f}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/python/krelcom/${f}
      ${KREL_PYTHON_PACKAGE}/${f}
    DEPENDS ${CMAKE_SOURCE_DIR}/python/krelcom/${f})
  list(APPEND krel_python_copies ${KREL_PYTHON_PACKAGE}/${f})
endforeach()
add_custom_target(krelcom_python_files ALL DEPENDS ${krel_python_copies})
add_dependencies(krelcom_python krelcom_python_files)

# The module's place relative to the package: in the build tree and installed.
file(RELATIVE_PATH krel_module_in_tree ${KREL_PYTHON_PACKAGE} ${CMAKE_BINARY_DIR}/KrelCom.so)
file(RELATIVE_PATH krel_module_installed /p/${KREL_PYTHON_INSTALL_DIR}/krelcom
  /p/${KRELCOM_MODULE_DIR}/KrelCom.so)
set(krel_location_text "# Where KrelCom.so is, relative to this package.\nMODULE_PATH = ")
file(WRITE ${KREL_PYTHON_PACKAGE}/_location.py "${krel_location_text}\"${krel_module_in_tree}\"\n")
file(WRITE ${CMAKE_BINARY_DIR}/python-install/_location.py
  "${krel_location_text}\"${krel_module_installed}\"\n")

install(TARGETS krelcom_python LIBRARY DESTINATION ${KREL_PYTHON_INSTALL_DIR}/krelcom)
foreach(f ${krel_python_sources})
  get_filename_component(krel_python_subdir ${f} DIRECTORY)
  install(FILES ${CMAKE_SOURCE_DIR}/python/krelcom/${f}
    DESTINATION ${KREL_PYTHON_INSTALL_DIR}/krelcom/${krel_python_subdir})
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/python-install/_location.py
  DESTINATION ${KREL_PYTHON_INSTALL_DIR}/krelcom)

# Under the sanitizers the interpreter is not instrumented: their runtimes
# are preloaded, and of the leak reports only those through our code count
# (tests/python/sanitized.py).
set(KREL_PYTHON_ENV "")
set(krel_pytest -m pytest)
if(KREL_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE krel_libasan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libubsan.so
    OUTPUT_VARIABLE krel_libubsan OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(KREL_PYTHON_ENV "LD_PRELOAD=${krel_libasan}:${krel_libubsan}"
    "ASAN_OPTIONS=detect_leaks=0")
  set(krel_pytest ${CMAKE_SOURCE_DIR}/tests/python/sanitized.py)
endif()

if(KREL_TESTS)
  # The component's own bytes and libmpg123's verdict, for the tests to compare with.
  add_executable(krel_python_helper ${CMAKE_SOURCE_DIR}/tests/python/helper.cpp)
  krel_target_flags(krel_python_helper)
  krel_layer(krel_python_helper tests)
  target_link_libraries(krel_python_helper PRIVATE krel_test_support)
  file(GLOB krel_python_tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/python/test_*.py)
  foreach(src ${krel_python_tests})
    get_filename_component(name ${src} NAME_WE)
    add_test(NAME python.${name}
      COMMAND ${KREL_PYTHON} ${krel_pytest} -q -p no:cacheprovider ${src})
    set_tests_properties(python.${name} PROPERTIES LABELS unit TIMEOUT 300
      ENVIRONMENT "PYTHONPATH=${KREL_PYTHON_DIR};KREL_PYTHON_HELPER=$<TARGET_FILE:krel_python_helper>;KREL_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1;${KREL_PYTHON_ENV}")
  endforeach()
  if(TARGET install_test)
    string(REPLACE ";" " " krel_python_env_text "${KREL_PYTHON_ENV}")
    target_compile_definitions(install_test PRIVATE KREL_PYTHON="${KREL_PYTHON}"
      KREL_PYTHON_INSTALL_DIR="${KREL_PYTHON_INSTALL_DIR}"
      KREL_PYTHON_ENV="${krel_python_env_text}")
    add_dependencies(install_test krelcom_python)
  endif()
endif()
