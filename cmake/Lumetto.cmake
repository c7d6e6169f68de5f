# Shared build rules: one library target per folder, one test program per
# target, benchmarks and fuzz targets beside the code they measure.

set(LUMETTO_WARNINGS -Wall -Wextra)

if(LUMETTO_SANITIZE AND LUMETTO_TSAN)
  message(FATAL_ERROR "LUMETTO_SANITIZE and LUMETTO_TSAN cannot be combined")
endif()
if(LUMETTO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=address,undefined)
endif()
if(LUMETTO_TSAN)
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
# included from the repository root: #include "core/json/reader.h".
# PIXELS marks code that computes pixels: -O3 and no contraction into FMA, so the
# bytes never depend on the machine.
function(lumetto_library name)
  cmake_parse_arguments(ARG "PIXELS" "" "SOURCES;DEPS" ${ARGN})
  add_library(lumetto_${name} STATIC ${ARG_SOURCES})
  add_library(lumetto::${name} ALIAS lumetto_${name})
  target_include_directories(lumetto_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(lumetto_${name} PRIVATE ${LUMETTO_WARNINGS})
  if(ARG_PIXELS)
    lumetto_pixel_flags(lumetto_${name})
  endif()
  target_link_libraries(lumetto_${name} PUBLIC ${ARG_DEPS})
endfunction()

function(lumetto_pixel_flags target)
  target_compile_options(${target} PRIVATE -ffp-contract=off)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -O3)
  endif()
endfunction()

# lumetto_program(<name> SOURCES ... [DEPS ...]): a program, thin main.cpp over libraries.
function(lumetto_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${LUMETTO_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# lumetto_tests(<name> SOURCES ... [DEPS ...]): the test program <name>_tests,
# registered with CTest as one test that runs the whole program (one start of a sanitized
# program per test would cost more than many of the tests). Tests run from their own
# source folder.
function(lumetto_tests name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_tests ${ARG_SOURCES})
  target_include_directories(${name}_tests PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${name}_tests PRIVATE ${LUMETTO_WARNINGS})
  target_compile_definitions(${name}_tests PRIVATE
    LUMETTO_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LUMETTO_BINARY_DIR="${PROJECT_BINARY_DIR}")
  target_link_libraries(${name}_tests PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name}_tests COMMAND ${name}_tests --gtest_brief=1
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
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
  target_link_libraries(${name}_bench PRIVATE ${ARG_DEPS} benchmark::benchmark)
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
