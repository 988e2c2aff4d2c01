# Third-party libraries. Everything comes from Debian packages except DuckDB,
# which `make deps` unpacks under third_party/duckdb.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS json container)
find_package(fmt REQUIRED)
find_package(simdjson REQUIRED)
find_package(mimalloc REQUIRED)
# Debian's mimalloc also exports malloc, free and the C++ operators new and
# delete. Only the containers' allocator adapter is meant to use it: were the
# library listed ahead of the C and C++ runtimes, the dynamic linker would bind
# every new and delete (in the module, or every allocation in a test program)
# to mimalloc's per-thread heaps, where the small objects that worker threads
# allocate and other threads free pile up. The runtimes come first, so the
# adapter's explicit mi_malloc and mi_free are all that mimalloc serves. The C
# library is named by file: through its linker script it would be recorded
# after mimalloc.
add_library(morvenic::mimalloc INTERFACE IMPORTED)
target_link_libraries(morvenic::mimalloc INTERFACE stdc++ -l:libc.so.6 mimalloc)
find_package(absl REQUIRED)
find_package(RapidJSON QUIET)
find_package(GTest CONFIG REQUIRED)

find_path(ROARING_INCLUDE_DIR roaring/roaring.h REQUIRED)
find_library(ROARING_LIBRARY roaring REQUIRED)
add_library(roaring::roaring UNKNOWN IMPORTED)
set_target_properties(roaring::roaring PROPERTIES
  IMPORTED_LOCATION ${ROARING_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ROARING_INCLUDE_DIR})

set(Python_EXECUTABLE /usr/bin/python3 CACHE FILEPATH "Debian's interpreter, the one with numpy")
set(PYBIND11_FINDPYTHON ON)
find_package(Python 3.11 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
find_package(pybind11 CONFIG REQUIRED)

set(DUCKDB_ROOT ${CMAKE_SOURCE_DIR}/third_party/duckdb)
if(NOT EXISTS ${DUCKDB_ROOT}/lib/libduckdb.so)
  message(FATAL_ERROR "DuckDB is missing under ${DUCKDB_ROOT}: run `make deps`")
endif()
add_library(duckdb::duckdb SHARED IMPORTED)
set_target_properties(duckdb::duckdb PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_ROOT}/lib/libduckdb.so
  IMPORTED_NO_SONAME ON
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${DUCKDB_ROOT}/include
  INTERFACE_INCLUDE_DIRECTORIES ${DUCKDB_ROOT}/include
  # The library is a release build: its inline code compiled into ours must
  # be the same code, without the engine's debug assertions (which abort).
  INTERFACE_COMPILE_DEFINITIONS NDEBUG)

# Codecs and payload compression.
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(PkgConfig REQUIRED)
# Word breaks and case mapping of the text tokenizer.
find_package(ICU REQUIRED COMPONENTS uc)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(OPENJPEG REQUIRED IMPORTED_TARGET libopenjp2)
find_package(DCMTK CONFIG REQUIRED)
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)
pkg_check_modules(URING REQUIRED IMPORTED_TARGET liburing)
pkg_check_modules(HIREDIS REQUIRED IMPORTED_TARGET hiredis)
# RE2 by its library and header alone: its pkg-config file adds -pthread,
# which would change the compile line of every target that links base.
find_path(RE2_INCLUDE_DIR re2/re2.h REQUIRED)
find_library(RE2_LIBRARY re2 REQUIRED)
add_library(re2::re2 UNKNOWN IMPORTED)
set_target_properties(re2::re2 PROPERTIES
  IMPORTED_LOCATION ${RE2_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${RE2_INCLUDE_DIR})
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
