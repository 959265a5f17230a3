# Warnings as errors on our own targets only; third-party code (GoogleTest)
# keeps its own flags.
function(camres_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-unused-parameter)
  # g++ 12 at -O3 reports overlapping copies inside libstdc++'s own
  # std::string concatenation (a known false positive, gone in g++ 13), so a
  # Release build would stop on code that has no such copy.
  target_compile_options(${target} PRIVATE
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict>)
endfunction()

# A shared library of ours: camres_library(<target> OUTPUT <file name> SOURCES ... )
function(camres_library target)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;PUBLIC_INCLUDE;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  # The same name as in the installed package, so that project files read
  # alike in this tree and in a consumer's.
  add_library(camResource::${target} ALIAS ${target})
  camres_warnings(${target})
  # The headers need C++20; a target linking ours inherits that, also from
  # the installed package, whatever its own default standard.
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(ARG_OUTPUT)
    set_target_properties(${target} PROPERTIES OUTPUT_NAME "${ARG_OUTPUT}")
  endif()
  foreach(dir ${ARG_PUBLIC_INCLUDE})
    target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${dir}> $<INSTALL_INTERFACE:include>)
  endforeach()
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  # g++ marks inline variables and template statics STB_GNU_UNIQUE, which pins
  # a library in memory for good; interface libraries must unload on dlclose().
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  # An undefined symbol must fail the link of the library, not a later dlopen().
  # Sanitizer runtimes resolve their symbols from the executable, so not there.
  if(NOT CAMRES_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
# The function that builds -impl.so libraries, as the installed package has it.
include(${CMAKE_CURRENT_LIST_DIR}/CamresImpl.cmake)
