# Shared build rules: one library target per folder, one test program per
# target, benchmarks and fuzz targets beside the code they measure.

# Sources are compiled sixteen to a unit (lumetto_units), where the files count as included
# ones: GCC would warn about every helper type of an anonymous namespace that reaches a
# template of a shared header.
set(LUMETTO_WARNINGS -Wall -Wextra $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)

# lld links the large sanitized test programs in half the time of the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld LUMETTO_HAVE_LLD)
if(LUMETTO_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(LUMETTO_SANITIZE AND LUMETTO_TSAN)
  message(FATAL_ERROR "LUMETTO_SANITIZE and LUMETTO_TSAN cannot be combined")
endif()
if(LUMETTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1)
  # Clang's check of calls through function pointers, which GCC does not have, cannot be
  # emitted beside coroutines by clang 14 ("Cannot represent a difference across sections").
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
if(LUMETTO_TSAN)
  # Our own name for what GCC calls __SANITIZE_THREAD__, which clang 14 does not define.
  add_compile_definitions(LUMETTO_THREAD_SANITIZER)
  add_compile_options(-fsanitize=thread -g1)
  add_link_options(-fsanitize=thread)
endif()
if(LUMETTO_FUZZ)
  # Instrument every library too, so the fuzzers see the branches of the code they drive.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -g1)
  add_link_options(-fsanitize=address,undefined)
endif()

# lumetto_library(<name> [PIXELS] SOURCES ... [DEPS ...])
# Creates the static library lumetto_<name> (alias lumetto::<name>). Headers are
# included from the repository root: #include "base/json/reader.h".
# PIXELS marks code that computes pixels: -O3 and no contraction into FMA, so the
# bytes never depend on the machine.
function(lumetto_library name)
  cmake_parse_arguments(ARG "PIXELS" "" "SOURCES;DEPS" ${ARGN})
  lumetto_units(lumetto_${name} sources ${ARG_SOURCES})
  add_library(lumetto_${name} STATIC ${sources})
  add_library(lumetto::${name} ALIAS lumetto_${name})
  target_include_directories(lumetto_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(lumetto_${name} PRIVATE ${LUMETTO_WARNINGS})
  if(ARG_PIXELS)
    lumetto_pixel_flags(lumetto_${name})
  else()
    lumetto_checked_flags(lumetto_${name})
  endif()
  target_link_libraries(lumetto_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Under the sanitizers, code that computes no pixels, and test code, is built at -O0: most of
# a sanitized file's compile time is optimising the instrumented coroutine, Asio, Beast and
# JSON code (-O1 takes twice as long), and no test of that code needs the speed. The pixel
# code is built at -O1 there: half the compile time of -O3 under ASan and UBSan, and its
# tests run as fast (the sanitizers' checks, not the loops, are most of their time).
if(LUMETTO_SANITIZE OR LUMETTO_TSAN)
  set(LUMETTO_CHECKED_LEVEL -O0)
endif()
function(lumetto_checked_flags target)
  target_compile_options(${target} PRIVATE ${LUMETTO_CHECKED_LEVEL})
endfunction()

function(lumetto_pixel_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
  if(LUMETTO_SANITIZE OR LUMETTO_TSAN)
    target_compile_options(${target} PRIVATE -O1)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O3)
  endif()
endfunction()

# lumetto_program(<name> SOURCES ... [DEPS ...]): a program, thin main.cpp over libraries.
function(lumetto_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  lumetto_units(${name} sources ${ARG_SOURCES})
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LUMETTO_WARNINGS})
  lumetto_checked_flags(${name})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# Every test program shares one precompiled GoogleTest/GoogleMock and nlohmann::json header
# (built with -pthread, which the desktop and keyring libraries add to their users); most
# test files reach nlohmann::json, whose parse alone costs several seconds a unit. The code
# under test keeps its own flags.
set(LUMETTO_TEST_OPTIONS ${LUMETTO_WARNINGS} -pthread ${LUMETTO_CHECKED_LEVEL})

function(lumetto_test_settings target)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${target} PRIVATE ${LUMETTO_TEST_OPTIONS})
endfunction()

function(lumetto_test_header)
  if(TARGET lumetto_test_header)
    return()
  endif()
  if(NOT EXISTS ${PROJECT_BINARY_DIR}/test_header.cpp)
    file(WRITE ${PROJECT_BINARY_DIR}/test_header.cpp "")
  endif()
  add_library(lumetto_test_header OBJECT ${PROJECT_BINARY_DIR}/test_header.cpp)
  lumetto_test_settings(lumetto_test_header)
  target_link_libraries(lumetto_test_header PRIVATE GTest::gmock GTest::gtest
                        nlohmann_json::nlohmann_json)
  target_precompile_headers(lumetto_test_header PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                            <nlohmann/json.hpp>)
endfunction()

# lumetto_units(<target> <out-var> <sources>...): the sources of the checkout gathered
# sixteen to a unit, each unit a generated file that includes them by their path from the
# checkout's root: most of a file's compile time is the same standard-library, JSON and Asio
# code generated again in every file. Other sources, and those with options of their own (set
# before the target is made), are passed on as they are. So helpers in a file's anonymous
# namespace need names of their own within the target. CMake's own unity build includes each
# file by its absolute path, so a clone at another path would miss the compiler cache for
# every unit.
function(lumetto_units target out)
  set(sources)
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE full)
    cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${full}" NORMALIZE in_checkout)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${full}" NORMALIZE in_build)
    get_source_file_property(own_options ${source} COMPILE_OPTIONS)
    get_source_file_property(own_definitions ${source} COMPILE_DEFINITIONS)
    if(NOT in_checkout OR in_build OR NOT source MATCHES "\\.cpp$" OR own_options
       OR own_definitions)
      list(APPEND sources ${source})
      continue()
    endif()
    cmake_path(RELATIVE_PATH full BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL 16)
      lumetto_write_unit(${target} ${index} "${batch}" unit)
      list(APPEND sources ${unit})
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    lumetto_write_unit(${target} ${index} "${batch}" unit)
    list(APPEND sources ${unit})
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# Writes a unit only when its text changed, so that configuring again rebuilds nothing.
function(lumetto_write_unit target index text out)
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_units/unit_${index}.cpp)
  set(old "")
  if(EXISTS ${file})
    file(READ ${file} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# lumetto_tests(<name> SOURCES ... [DEPS ...] [SHARDS n] [MAIN lib]): the test program <name>_tests,
# registered with CTest as one test that runs the whole program (one start of a sanitized
# program per test would cost more than many of the tests), or as n shares of it. Tests run from their own
# source folder. Test files are compiled sixteen to a unit (lumetto_units).
# The main comes from lumetto::test_main (base/testing/run_tests.h), or from MAIN's library
# where a library's own pool must be ended too.
function(lumetto_tests name)
  cmake_parse_arguments(ARG "" "SHARDS;MAIN" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_MAIN)
    set(ARG_MAIN lumetto::test_main)
  endif()
  lumetto_test_header()
  lumetto_units(${name}_tests units ${ARG_SOURCES})
  add_executable(${name}_tests ${units})
  lumetto_test_settings(${name}_tests)
  target_precompile_headers(${name}_tests REUSE_FROM lumetto_test_header)
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} lumetto::checkout GTest::gmock
                        ${ARG_MAIN})
  if(NOT ARG_SHARDS)
    add_test(NAME ${name}_tests COMMAND ${name}_tests --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    return()
  endif()
  # A long program runs as several CTest entries, each a share of its tests, so they spread
  # over the cores. They start before the other tests (a fresh build has no times of its
  # own yet), so that no long share is left running alone at the end.
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(shard RANGE ${last})
    add_test(NAME ${name}_tests_${shard} COMMAND ${name}_tests --gtest_brief=1
             WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    set_tests_properties(${name}_tests_${shard} PROPERTIES COST 100
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()

# lumetto_benchmark(<name> SOURCES ... [DEPS ...]): a Google Benchmark program,
# built but never run by the tests.
function(lumetto_benchmark name)
  if(NOT LUMETTO_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name}_bench ${ARG_SOURCES})
  target_include_directories(${name}_bench PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} lumetto::checkout benchmark::benchmark)
endfunction()

# lumetto_fuzzer(<name> SOURCES ... [DEPS ...]): a libFuzzer target, built only
# with LUMETTO_FUZZ=ON and clang.
function(lumetto_fuzzer name)
  if(NOT LUMETTO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_fuzz ${ARG_SOURCES})
  target_include_directories(${name}_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name}_fuzz PRIVATE ${ARG_DEPS})
endfunction()
