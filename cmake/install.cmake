# Install rules (make install PREFIX=... DESTDIR=...; make uninstall):
#   bin/krelenc, bin/krelreg
#   lib/krelcom/KrelCom.so           the module the runtime loads (krelreg registers it); not
#                                    a library to link
#   lib/libkrelcom-runtime.so        the client runtime (krelcom/comruntime.h)
#   include/krelcom/                 the client headers, C99 and C++17
#   lib/pkgconfig/krelcom.pc         Cflags for the headers, Libs for the runtime
#   share/man/man1/                  the man pages doc/*.1
#   lib/gstreamer-1.0/libgstkrelcom.so  the GStreamer plugin, when built (gst/CMakeLists.txt)
#   lib/python3.X/dist-packages/krelcom/  the Python package (python/krelcom.cmake)
#   share/krelcom/install_manifest.txt  the files installed, for make uninstall

set(KRELCOM_MODULE_DIR lib/krelcom)

install(TARGETS KrelCom LIBRARY DESTINATION ${KRELCOM_MODULE_DIR})
foreach(program krelenc krelreg)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET krelcom-runtime)
  install(TARGETS krelcom-runtime LIBRARY DESTINATION lib)
endif()

file(GLOB KREL_CLIENT_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/krelcom/*.h)
install(FILES ${KREL_CLIENT_HEADERS} ${CMAKE_BINARY_DIR}/generated/krelcom/version.h
  DESTINATION include/krelcom)

# The .pc file finds the prefix from its own place, so a tree installed
# under DESTDIR or moved elsewhere still names its own headers and library.
configure_file(${CMAKE_SOURCE_DIR}/cmake/krelcom.pc.in ${CMAKE_BINARY_DIR}/krelcom.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/krelcom.pc DESTINATION lib/pkgconfig)

file(GLOB KREL_MAN_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/doc/*.1)
if(KREL_MAN_PAGES)
  install(FILES ${KREL_MAN_PAGES} DESTINATION share/man/man1)
endif()

# The Python package, when pybind11 is there (its targets and tests too).
include(${CMAKE_SOURCE_DIR}/python/krelcom.cmake)

# Last: the list of what was installed, relative to the prefix, kept in the
# installed tree so that make uninstall works without this build directory.
install(CODE [[
  set(krel_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  set(krel_manifest "share/krelcom/install_manifest.txt")
  set(krel_listed "")
  foreach(krel_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    # The entries may or may not carry DESTDIR, by CMake version.
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      string(FIND "${krel_file}" "$ENV{DESTDIR}" krel_at)
      if(krel_at EQUAL 0)
        string(LENGTH "$ENV{DESTDIR}" krel_length)
        string(SUBSTRING "${krel_file}" ${krel_length} -1 krel_file)
      endif()
    endif()
    file(RELATIVE_PATH krel_rel "${CMAKE_INSTALL_PREFIX}" "${krel_file}")
    string(APPEND krel_listed "${krel_rel}\n")
  endforeach()
  string(APPEND krel_listed "${krel_manifest}\n")
  message(STATUS "Installing: ${krel_root}/${krel_manifest}")
  file(WRITE "${krel_root}/${krel_manifest}" "${krel_listed}")
]])

# The install test builds clients against the installed tree: under the
# sanitizers they must carry the same runtime as the libraries they load.
if(TARGET install_test AND KREL_SANITIZE)
  target_compile_definitions(install_test PRIVATE
    KREL_CLIENT_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined")
endif()
