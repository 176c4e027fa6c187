# One component = one folder with src/. Sources are found by name, so adding a
# module never needs a CMake edit:
#   *.cpp           -> the component's static library
#   *_test.cpp      -> one test program per component, registered with CTest
#   *_bench.cpp     -> one benchmark program per file (Google Benchmark or its own main)
#   *_fuzz.cpp      -> a libFuzzer target, built only with clang and VTTS_FUZZ=ON
# Warnings are errors-worthy in our own code only; third-party headers are SYSTEM.
set(VTTS_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
    -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers)
# g++ 12 at -O3 reports std::string concatenation (GCC bug 105329) and engaged
# std::optional members (bug 80635) falsely; both fire inside libstdc++ headers.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VTTS_WARNINGS -Wno-restrict -Wno-maybe-uninitialized)
endif()
if(VTTS_WERROR)
  list(APPEND VTTS_WARNINGS -Werror)
endif()

option(VTTS_FUZZ "Build libFuzzer targets (needs clang)" OFF)

function(vtts_component name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;TEST_DEPS;TEST_PROPERTIES" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/src)
  endif()
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  set(bench_sources "")
  set(fuzz_sources "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${f})
    elseif(f MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${f})
    elseif(f MATCHES "_fuzz\\.cpp$")
      list(APPEND fuzz_sources ${f})
    else()
      list(APPEND lib_sources ${f})
    endif()
  endforeach()

  if(NOT lib_sources)
    # A component whose modules have not landed yet still links.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no modules yet\n")
    list(APPEND lib_sources ${stub})
  endif()
  add_library(${name} STATIC ${lib_sources})
  target_include_directories(${name} PUBLIC ${ARG_DIR})
  target_compile_options(${name} PRIVATE ${VTTS_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})

  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_compile_options(${name}_tests PRIVATE ${VTTS_WARNINGS})
    target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      VTTS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VTTS_BINARY_DIR="${CMAKE_BINARY_DIR}")
    # TEST_PROPERTIES: CTest properties of every test of the program (a
    # TIMEOUT that fails a test that hangs).
    set(properties "")
    if(ARG_TEST_PROPERTIES)
      set(properties PROPERTIES ${ARG_TEST_PROPERTIES})
    endif()
    gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} ${properties})
  endif()

  foreach(f IN LISTS bench_sources)
    get_filename_component(stem ${f} NAME_WE)
    add_executable(${stem} ${f})
    target_compile_options(${stem} PRIVATE ${VTTS_WARNINGS})
    target_link_libraries(${stem} PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark)
    target_compile_definitions(${stem} PRIVATE
      VTTS_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VTTS_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endforeach()

  vtts_fuzz_targets(${name} ${fuzz_sources})
endfunction()

# One libFuzzer target per source, linked to `lib` and the test support
# library (a fuzz target is a test program); for libraries declared by
# hand rather than with vtts_component.
function(vtts_fuzz_targets lib)
  if(VTTS_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    foreach(f IN LISTS ARGN)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_libraries(${stem} PRIVATE ${lib} velmur_testing)
    endforeach()
  endif()
endfunction()
