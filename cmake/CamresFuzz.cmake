# libFuzzer targets. One call per fuzzer, from any CMakeLists.txt below the top:
#
#   camres_fuzzer(<name>
#     SOURCES <fuzzer sources>           defines LLVMFuzzerTestOneInput
#     LIBS <libraries>                   linked into the fuzzer and its seed tool
#     CORPUS <dir>                       the checked-in seed corpus (not empty)
#     [SEEDS <seed tool sources>]        a program that writes the seeds (tests/fuzz/SeedTool.h)
#     [INSTRUMENT <targets>]             our libraries holding the code under test, for coverage
#     [INCLUDE <dirs>])                  private include directories of both programs
#
# Both programs may include the helpers of tests/fuzz/ (FuzzCheck.h, SeedTool.h).
# Without CAMRES_FUZZ the call does nothing, so fuzzers can be declared
# unconditionally. With it (clang only), each fuzzer gets:
#   - ctest `fuzz.<name>.seeds`: every file of the corpus runs once, so a
#     crash input added to the corpus stays a regression test;
#   - ctest `fuzz.<name>.corpus_current` (with SEEDS): the corpus still holds
#     what the seed tool writes, so seeds follow encoding changes;
#   - a line file in <build>/fuzzers/, from which scripts/fuzz.sh finds every
#     fuzzer and its corpus: nothing to keep in sync by hand.
# Build all of them with the target `camres_fuzzers`.

set(CAMRES_FUZZ_REGISTRY ${CMAKE_BINARY_DIR}/fuzzers)
# Fresh on every configure, so that a removed fuzzer does not linger.
file(REMOVE_RECURSE ${CAMRES_FUZZ_REGISTRY})
if(CAMRES_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CAMRES_FUZZ needs clang (libFuzzer); configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_custom_target(camres_fuzzers)
endif()

function(camres_fuzzer name)
  if(NOT CAMRES_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS;SEEDS;INSTRUMENT;INCLUDE" ${ARGN})
  if(NOT ARG_SOURCES OR NOT ARG_CORPUS)
    message(FATAL_ERROR "camres_fuzzer(${name}): SOURCES and CORPUS are required")
  endif()
  get_filename_component(corpus ${ARG_CORPUS} ABSOLUTE)
  file(GLOB seeds CONFIGURE_DEPENDS ${corpus}/*)
  if(NOT seeds AND NOT ARG_SEEDS)
    message(FATAL_ERROR "camres_fuzzer(${name}): no seed files in ${corpus}")
  elseif(NOT seeds)
    # A new fuzzer: its seed tool must be built before it can write them.
    # corpus_current fails until the seeds are checked in.
    message(WARNING "camres_fuzzer(${name}): no seeds yet; build ${name}_seeds, run "
                    "'bin/${name}_seeds ${corpus}', commit the files and reconfigure")
  endif()

  foreach(lib ${ARG_INSTRUMENT})
    # Options go on the real target; an ALIAS (camResource::x) takes none.
    get_target_property(real ${lib} ALIASED_TARGET)
    if(real)
      set(lib ${real})
    endif()
    target_compile_options(${lib} PRIVATE -fsanitize=fuzzer-no-link)
  endforeach()

  add_executable(${name} ${ARG_SOURCES})
  camres_warnings(${name})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz ${ARG_INCLUDE})  # FuzzCheck.h
  add_dependencies(camres_fuzzers ${name})
  # Files given one by one run once each; a directory would be a corpus to
  # grow, and libFuzzer would write into the checked-in one.
  if(seeds)
    add_test(NAME fuzz.${name}.seeds COMMAND ${name} ${seeds})
  endif()

  if(ARG_SEEDS)
    add_executable(${name}_seeds ${ARG_SEEDS})
    camres_warnings(${name}_seeds)
    target_link_libraries(${name}_seeds PRIVATE ${ARG_LIBS})
    target_include_directories(${name}_seeds PRIVATE ${PROJECT_SOURCE_DIR}/tests/fuzz ${ARG_INCLUDE})  # SeedTool.h
    add_dependencies(camres_fuzzers ${name}_seeds)
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME fuzz.${name}.corpus_current COMMAND ${name}_seeds --check ${corpus})
  endif()

  file(GENERATE OUTPUT ${CAMRES_FUZZ_REGISTRY}/${name}.fuzzer
       CONTENT "$<TARGET_FILE:${name}>\n${corpus}\n")
endfunction()
