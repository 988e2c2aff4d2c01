# Precompiled headers, per library and test program.
#
# Most of the compile time of a translation unit here goes into parsing the
# same few heavy headers (the promise and array templates, Boost.JSON behind
# the JSON wrapper, pybind11, GoogleTest). Each target precompiles only the
# headers that most of its own files reach, so no file pays for a header it
# would not have parsed anyway. `scripts/header-usage.py` prints, from a
# finished build, the share of each target's files that reach a header.
option(MORVENIC_PRECOMPILE "Precompile the heavy headers each target's files share" ON)

# ccache caches a file compiled against a precompiled header only when told
# that it cannot see macros defined before the header or the time macros (no
# source here uses __DATE__ or __TIME__). Its check of include files newer
# than the compile stays on: a header that a checkout or merge rewrites while
# a compile reads it would otherwise be recorded with its new contents beside
# a result made from the old ones, and a precompiled header made that way
# would be served to every tree that shares the cache. The check costs no
# hits: ccache compares those times in nanoseconds, so a compile that starts
# once its precompiled header is written, even within the same second, still
# uses the cache. Keeping the precompiled headers out of the cache instead
# would cost every file compiled against them its hit, as GCC writes
# different bytes for the same header on each run. The settings ride on the
# launcher so that a plain `cmake --build` hits the cache as `make` does.
if(MORVENIC_PRECOMPILE AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
      CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

# morvenic_precompile(<target> <header>...)
#
# Precompiles the C++ headers for <target>, if it exists and compiles sources.
# Headers are named as the sources include them, "<dir>/<file>".
function(morvenic_precompile target)
  if(NOT MORVENIC_PRECOMPILE OR NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(headers "")
  foreach(header IN LISTS ARGN)
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${header}$<ANGLE-R>>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
  # ccache hashes the precompiled header only when the preprocessed output
  # names it, which GCC does with this flag.
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endfunction()

# The headers of each target, chosen from what at least about half of its files
# reach; a target of one or two files gains nothing from a precompiled header.
# Called once every target exists.
function(morvenic_precompile_targets)
  set(promise async/promise.hpp)
  set(array nd/values/array.hpp)
  set(json icm/json_wrapper/json.hpp)
  set(pybind pybind11/pybind11.h)
  set(gtest gtest/gtest.h)

  morvenic_precompile(morvenic_nd ${array})
  morvenic_precompile(morvenic_storage ${promise} fmt/format.h)
  # morvenic_s3_client: its files reach no heavy header but pugixml and Boost.JSON, one file each.
  morvenic_precompile(morvenic_backend ${promise} ${json})
  morvenic_precompile(morvenic_chunk_format ${promise} ${array})
  # morvenic_video: none of its files reaches a heavy header (FFmpeg's are C).
  # morvenic_hsql: none of its files reaches a heavy header.
  # morvenic_azure_blob: none of its files reaches a heavy header.
  # morvenic_gcs_client: its files reach the JSON wrapper one or two at a time.
  morvenic_precompile(morvenic_morvenic_core_types ${array})
  morvenic_precompile(morvenic_morvenic_core_datafile ${promise} ${array})
  morvenic_precompile(morvenic_heimdall ${promise} ${array} ${json})
  morvenic_precompile(morvenic_heimdall_common ${promise} ${array} ${json})
  morvenic_precompile(morvenic_morvlog ${promise} ${json})
  morvenic_precompile(morvenic_query_core ${array})
  # Most of what the query files cost is parsing these before their own code.
  morvenic_precompile(morvenic_sqx ${promise} ${array} ${json} heimdall/column_view.hpp)
  morvenic_precompile(morvenic_bifrost ${promise})
  morvenic_precompile(morvenic_morvenic ${promise} ${array} ${json})
  # Nearly every file here reaches the container and the table model, which
  # are most of what `dataset.hpp` costs.
  morvenic_precompile(morvenic_morvenic_api ${promise} ${array} ${json}
                      morvenic/container/data_container.hpp heimdall/dataset.hpp)
  morvenic_precompile(morvenic_py_core ${pybind} ${array})
  morvenic_precompile(_morvenic ${pybind} ${promise} ${array} ${json})

  morvenic_precompile(test_base ${gtest})
  morvenic_precompile(test_icm ${gtest} ${json})
  morvenic_precompile(test_async ${gtest} ${promise} fmt/format.h)
  morvenic_precompile(test_vdb_v3 ${gtest})
  morvenic_precompile(test_nd ${gtest} ${array})
  morvenic_precompile(test_storage ${gtest} ${promise})
  morvenic_precompile(test_s3_client ${gtest})
  morvenic_precompile(test_backend ${gtest} ${promise} ${json})
  morvenic_precompile(test_codecs ${gtest})
  morvenic_precompile(test_video ${gtest})
  morvenic_precompile(test_chunk_format ${gtest} ${array})
  # Not test_morvenic_core nor test_morvlog: with the headers precompiled,
  # GCC 12 raises false -Warray-bounds reports in <bits/char_traits.h> on
  # string copies their tables inline.
  morvenic_precompile(test_heimdall ${gtest} ${promise} ${array} ${json})
  morvenic_precompile(test_hsql ${gtest})
  morvenic_precompile(test_query_core ${gtest} ${json})
  morvenic_precompile(test_heimdall_common ${gtest} ${promise} ${array} ${json})
  morvenic_precompile(test_morvenic ${gtest} ${promise} ${array} ${json})
  morvenic_precompile(test_morvenic_api ${gtest} ${promise} ${array} ${json})
  morvenic_precompile(test_py_core ${gtest} ${pybind})
endfunction()
