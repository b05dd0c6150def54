# The native bytes the web package's tests compare with: the same C layer as
# the wasm build (web/src/krel_web.cpp), over the native object.
add_executable(web_reference ${CMAKE_SOURCE_DIR}/web/test/web_reference.cpp
  ${CMAKE_SOURCE_DIR}/web/src/krel_web.cpp)
krel_target_flags(web_reference)
krel_layer(web_reference web)
target_link_libraries(web_reference PRIVATE krel_server krel_engine krel_platform)

# libmpg123's reading of the browsers' recordings.
add_executable(web_decode ${CMAKE_SOURCE_DIR}/web/test/web_decode.cpp)
krel_target_flags(web_decode)
krel_layer(web_decode web)
target_link_libraries(web_decode PRIVATE PkgConfig::MPG123)
