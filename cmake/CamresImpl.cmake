# camres_add_impl_library(<target> PACKAGE <package>@<major>.<minor>
#                         SOURCES <file>... [LIBRARIES <library>...])
#
# Builds the passthrough implementation of an interface package the way the
# platform's loader looks for it: a shared library named exactly
# "<package>@<major>.<minor>-impl.so" (no "lib" in front), whose sources
# define
#
#   extern "C" IName* HIDL_FETCH_IName(const char* instance);
#
# It links the package's interface library when the package is one of ours
# (camResource::camResource_<major>_<minor>, camResource::dceService_1_0, ...)
# and LIBRARIES besides. Every symbol must resolve when the library is
# linked, so that a missing one fails the build and not a later load.
#
# Installed with the camResource package (find_package(camResource)); the
# sample implementation of this tree is built with it too.
function(camres_add_impl_library target)
  cmake_parse_arguments(ARG "" "PACKAGE" "SOURCES;LIBRARIES" ${ARGN})
  if(NOT ARG_PACKAGE MATCHES "^([A-Za-z][A-Za-z0-9_.]*)@([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "camres_add_impl_library(${target}): PACKAGE must be <package>@<major>.<minor>, "
                        "e.g. vendor.tavro.hardware.camera.camResource@1.6, not '${ARG_PACKAGE}'")
  endif()
  set(package ${CMAKE_MATCH_1})
  set(version ${CMAKE_MATCH_2}_${CMAKE_MATCH_3})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "camres_add_impl_library(${target}): no SOURCES")
  endif()

  set(interface_lib "")
  if(package STREQUAL "vendor.tavro.hardware.camera.camResource")
    set(interface_lib camResource::camResource_${version})
  elseif(package MATCHES "^vendor\\.tavro\\.hardware\\.camera\\.camResource\\.([A-Za-z]+)$")
    set(interface_lib camResource::${CMAKE_MATCH_1}_${version})
  endif()
  if(interface_lib AND NOT TARGET ${interface_lib})
    message(FATAL_ERROR "camres_add_impl_library(${target}): no library ${interface_lib} for ${ARG_PACKAGE}")
  endif()

  add_library(${target} SHARED ${ARG_SOURCES})
  # The loader opens "<package>@<version>-impl.so" in each directory of its
  # search path.
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME "${ARG_PACKAGE}-impl")
  target_link_libraries(${target} PRIVATE ${interface_lib} ${ARG_LIBRARIES})
  # Sanitizer runtimes resolve their symbols from the executable, so a
  # sanitized build cannot ask for everything to resolve here.
  string(FIND "${CMAKE_CXX_FLAGS}" "-fsanitize" sanitized)
  if(sanitized EQUAL -1 AND NOT CAMRES_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()
