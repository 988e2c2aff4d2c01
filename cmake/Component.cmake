# morvenic_heavy_pool(<target> <deps>...)
#
# A file that includes DuckDB's headers takes well over a gigabyte to compile,
# so targets that link DuckDB compile in the job pool "heavy", sized from the
# machine's memory in the top CMakeLists.txt; everything else keeps the full
# job count.
function(morvenic_heavy_pool target)
  if("duckdb::duckdb" IN_LIST ARGN)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE heavy)
    endif()
  endif()
endfunction()

# morvenic_component(<name> [SUBDIRS <dirs>...] [EXCLUDE <dirs>...] [DEPS <targets>...])
#
# Builds every .cpp under the calling folder (cpp/<name>/) into the static
# library morvenic_<name> (alias morvenic::<name>). Sources are globbed so that
# adding a file needs no edit here; headers are included by their path from
# cpp/, as "<folder>/<file>.hpp".
#
# A folder that holds more than one library says which part each one builds:
# SUBDIRS takes only the listed subfolders ("." for the files directly in the
# folder), EXCLUDE leaves out subfolders that are libraries of their own.
# scripts/check-includes.py reads the same arguments to tell which library a
# file belongs to.
function(morvenic_component name)
  cmake_parse_arguments(ARG "" "" "SUBDIRS;EXCLUDE;DEPS" ${ARGN})
  set(here ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SUBDIRS)
    set(sources)
    foreach(dir IN LISTS ARG_SUBDIRS)
      if(dir STREQUAL ".")
        file(GLOB found CONFIGURE_DEPENDS ${here}/*.cpp)
      else()
        file(GLOB_RECURSE found CONFIGURE_DEPENDS ${here}/${dir}/*.cpp)
      endif()
      list(APPEND sources ${found})
    endforeach()
  else()
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${here}/*.cpp)
  endif()
  foreach(dir IN LISTS ARG_EXCLUDE)
    set(kept)
    foreach(source IN LISTS sources)
      string(FIND ${source} ${here}/${dir}/ at)
      if(NOT at EQUAL 0)
        list(APPEND kept ${source})
      endif()
    endforeach()
    set(sources ${kept})
  endforeach()
  if(sources)
    add_library(morvenic_${name} STATIC ${sources})
    target_include_directories(morvenic_${name} PUBLIC ${CMAKE_SOURCE_DIR}/cpp)
    target_link_libraries(morvenic_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(morvenic_${name} INTERFACE)
    target_include_directories(morvenic_${name} INTERFACE ${CMAKE_SOURCE_DIR}/cpp)
    target_link_libraries(morvenic_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(morvenic::${name} ALIAS morvenic_${name})
  morvenic_heavy_pool(morvenic_${name} ${ARG_DEPS})
endfunction()

# morvenic_test(<name> [DEPS <targets>...])
#
# Builds every .cpp under tests/cpp/<name>/ into the GoogleTest executable
# test_<name> and registers each of its tests with CTest, labelled <name>.
include(GoogleTest)
function(morvenic_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(test_${name} ${sources})
  target_include_directories(test_${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} morvenic_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  morvenic_heavy_pool(test_${name} ${ARG_DEPS})
  gtest_discover_tests(test_${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()

# morvenic_test_tsan_options(<name> OPTIONS <options>... TESTS <tests>...)
#
# In a build with ThreadSanitizer, adds its options to the listed tests of
# test_<name> alone, after whatever TSAN_OPTIONS the run itself sets; other
# builds and other tests are left as they are. The tests are named as
# GoogleTest lists them ("<suite>.<test>"), and each test executable takes one
# call. CTest reads the options once it has added the suite's discovered
# tests, and stops with an error if one of the names is not among them, so a
# renamed test cannot lose its options unnoticed.
function(morvenic_test_tsan_options name)
  cmake_parse_arguments(ARG "" "" "OPTIONS;TESTS" ${ARGN})
  if(NOT MORVENIC_SANITIZE MATCHES "thread")
    return()
  endif()
  get_property(done GLOBAL PROPERTY morvenic_tsan_options_${name})
  if(done)
    message(FATAL_ERROR "test_${name} has its ThreadSanitizer options set twice")
  endif()
  set_property(GLOBAL PROPERTY morvenic_tsan_options_${name} TRUE)
  list(JOIN ARG_OPTIONS ":" options)
  # The list of discovered tests is defined only once the executable is built.
  set(script "if(DEFINED test_${name}_TESTS)\n")
  foreach(test IN LISTS ARG_TESTS)
    string(APPEND script
      "  list(FIND test_${name}_TESTS [==[${test}]==] at)\n"
      "  if(at EQUAL -1)\n"
      "    message(FATAL_ERROR [==[test_${name} has no test ${test}]==])\n"
      "  endif()\n"
      "  set_tests_properties([==[${test}]==] PROPERTIES\n"
      "    ENVIRONMENT_MODIFICATION [==[TSAN_OPTIONS=string_append::${options}]==])\n")
  endforeach()
  string(APPEND script "endif()\n")
  set(file ${CMAKE_CURRENT_BINARY_DIR}/test_${name}_tsan_options.cmake)
  file(WRITE ${file} "${script}")
  # After the include file that gtest_discover_tests added for the suite.
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
