# The layers of the tree and the include graph between them, read by the
# build (CMakeLists.txt gives each target the include roots of its layer and
# of the layers below it that it may use, and no others) and by the check
# scripts/check-layers.cmake (run by ctest as Build.LayersIncludeOnlyBelow).
#
# Every include is written from the top of the tree ("engine/frame.h"). A
# layer is a folder; KREL_LAYER_<folder> lists the layers its sources may
# include besides their own. "include" is the client headers
# (include/krelcom/*.h and the generated krelcom/version.h); "krelcom" is the
# component server (krelcom/*.h): an include "krelcom/x.h" is the client
# header when include/krelcom/x.h exists, the server's otherwise.
#
# Lowest first:
#   include    the client headers: C99 and C++17, no other layer
#   platform   the COM and system stand-ins
#   engine     the encoder; platform only where it must
#   krelcom    the component server: the object over the engine
#   runtime    the client runtime (loads the module, registry)
#   filelayer  what clients that write files share: tags, completion, byte order
#   audioio    the file readers (WAV, AIFF, FLAC, raw) with their byte order and
#              text helpers: nothing but themselves
#   cli        krelenc, a client of the component
#   gst python examples   clients
#   web        the WebAssembly package: its C layer is built with the object
#   bench tools           programs of their own
#   tests      may include every layer (they test it)
set(KREL_LAYERS include platform engine krelcom runtime filelayer audioio cli gst python
  web examples bench tools tests)
set(KREL_LAYER_include "")
set(KREL_LAYER_platform include)
set(KREL_LAYER_engine include platform)
set(KREL_LAYER_krelcom include platform engine)
set(KREL_LAYER_runtime include platform)
set(KREL_LAYER_filelayer include platform)
set(KREL_LAYER_audioio "")
set(KREL_LAYER_cli include platform krelcom runtime filelayer audioio)
set(KREL_LAYER_gst include)
set(KREL_LAYER_python include platform filelayer audioio)
# The web package's C layer is compiled with the object, as the module is.
set(KREL_LAYER_web include platform engine krelcom)
set(KREL_LAYER_examples include runtime audioio)
set(KREL_LAYER_bench "")
set(KREL_LAYER_tools include bench)
set(KREL_LAYER_tests include platform engine krelcom runtime filelayer audioio cli gst python
  bench)

# KREL_LAYER_EXCEPTIONS: includes that reach past their layer today, each a
# "<folder>:<folder it includes>" pair with the reason. They are temporary:
# delete a line once its folder no longer needs it (the check then holds the
# folder to its layer, and the build stops granting the include root).
set(KREL_LAYER_EXCEPTIONS
  # The Python module writes its files by krelenc's output rules
  # (cli/output_guard.h: temporary name, checked size, no-clobber commit).
  python:cli
)
