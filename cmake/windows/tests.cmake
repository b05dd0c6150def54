# The tests that run under Wine (scripts/windows-tests.sh runs them), built
# with Debian's GoogleTest sources and this toolchain.
set(KREL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KREL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# Paths the tests read at run time, as the Windows side sees the Linux
# file system (Wine's drive Z: is its root).
set(KREL_WINE_SOURCE_DIR "Z:${KREL_SOURCE_DIR}")
set(KREL_WINE_BINARY_DIR "Z:${CMAKE_BINARY_DIR}")

# The support units that need neither a decoder nor the file layer.
add_library(krel_windows_test_support STATIC
  ${KREL_SOURCE_DIR}/tests/support/encode.cpp
  ${KREL_SOURCE_DIR}/tests/support/signals.cpp
  ${KREL_SOURCE_DIR}/tests/support/sha256.cpp
  $<TARGET_OBJECTS:krel_engine_objects>)
target_compile_options(krel_windows_test_support PRIVATE ${KREL_COMMON_FLAGS})
target_compile_definitions(krel_windows_test_support PUBLIC
  KREL_SOURCE_DIR="${KREL_WINE_SOURCE_DIR}" KREL_BINARY_DIR="${KREL_WINE_BINARY_DIR}")
target_link_libraries(krel_windows_test_support PUBLIC gtest gmock ${KREL_SYSTEM_LIBS})

# krel_windows_test(NAME SOURCES... [MAIN gtest_main|com]): one program per test.
function(krel_windows_test name main)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KREL_COMMON_FLAGS}>)
  if(main STREQUAL "com")
    target_sources(${name} PRIVATE ${KREL_SOURCE_DIR}/tests/windows/com_main.cpp)
  else()
    target_link_libraries(${name} PRIVATE gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE krel_windows_test_support)
  target_link_options(${name} PRIVATE ${KREL_STATIC_LINK})
  add_dependencies(${name} KrelCom)
endfunction()

krel_windows_test(dll_stream_hashes_test com ${KREL_SOURCE_DIR}/tests/windows/dll_stream_hashes_test.cpp)
krel_windows_test(com_runtime_test com ${KREL_SOURCE_DIR}/tests/windows/com_runtime_test.cpp)

# The Linux client-view tests, as they are: the module loaded by its name
# (tests/windows/compat: LoadLibrary for dlopen), the C half read as C99.
krel_windows_test(client_view_test gtest_main ${KREL_SOURCE_DIR}/tests/krelcom/client_view_test.cpp
  ${KREL_SOURCE_DIR}/tests/krelcom/client_view_test.c)
target_include_directories(client_view_test PRIVATE ${KREL_SOURCE_DIR}/tests/windows/compat)
set_source_files_properties(${KREL_SOURCE_DIR}/tests/krelcom/client_view_test.c PROPERTIES
  COMPILE_OPTIONS "-std=c99;-pedantic;-Wall;-Wextra;$<$<BOOL:${KREL_WERROR}>:-Werror>")

# Says what CoCreateInstance answers for the encoder class, for the
# registration round trip of scripts/windows-tests.sh.
add_executable(create_probe ${KREL_SOURCE_DIR}/tests/windows/create_probe.c)
set_source_files_properties(${KREL_SOURCE_DIR}/tests/windows/create_probe.c PROPERTIES
  COMPILE_OPTIONS "-std=c99;-pedantic;-Wall;-Wextra;$<$<BOOL:${KREL_WERROR}>:-Werror>")
target_link_options(create_probe PRIVATE ${KREL_STATIC_LINK})
target_link_libraries(create_probe PRIVATE ${KREL_SYSTEM_LIBS})

# The encoder object's own tests, as they are, on the object compiled for
# Windows (linked in, not loaded).
add_library(krel_windows_server STATIC ${KREL_SERVER_SOURCES}
  ${KREL_SOURCE_DIR}/tests/support/objects.cpp)
target_compile_options(krel_windows_server PRIVATE ${KREL_COMMON_FLAGS})
# The object calls into the engine, whose objects the test support carries.
target_link_libraries(krel_windows_server PUBLIC krel_windows_test_support)
krel_windows_test(krelobject_test gtest_main ${KREL_SOURCE_DIR}/tests/krelcom/krelobject_test.cpp)
target_link_libraries(krelobject_test PRIVATE krel_windows_server)
