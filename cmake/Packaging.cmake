# `cmake --install`: the 1.6 library, the sibling interface libraries and the
# platform runtime, with their headers, CMake package files
# (find_package(camResource) -> camResource::<target>) and pkg-config files.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Library target -> pkg-config module name, in dependency order.
set(camres_pkg_modules
  log                 camres-liblog
  utils               camres-libutils
  cutils              camres-libcutils
  hidlbase            camres-libhidlbase
  dceService_1_0      camResource-dceService-1.0
  orbService_1_0      camResource-orbService-1.0
  matcherService_1_0  camResource-matcherService-1.0
  algoService_1_0     camResource-algoService-1.0
  camResource_1_0     camResource-1.0
  camResource_1_1     camResource-1.1
  camResource_1_2     camResource-1.2
  camResource_1_3     camResource-1.3
  camResource_1_4     camResource-1.4
  camResource_1_5     camResource-1.5
  camResource_1_6     camResource-1.6)

set(camres_install_targets "")
set(camres_pkg_names "")
list(LENGTH camres_pkg_modules n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 2)
  math(EXPR j "${i} + 1")
  list(GET camres_pkg_modules ${i} target)
  list(GET camres_pkg_modules ${j} module)
  list(APPEND camres_install_targets ${target})
  set(camres_pkg_${target} ${module})
  # In-tree links name the alias (camResource::<target>); Requires: below
  # reads them.
  set(camres_pkg_camResource::${target} ${module})
endforeach()

# Installed libraries find each other (and the passthrough -impl libraries
# beside them) without LD_LIBRARY_PATH.
set_target_properties(${camres_install_targets} PROPERTIES INSTALL_RPATH "$ORIGIN")

install(TARGETS ${camres_install_targets}
  EXPORT camResourceTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# Headers: every public include directory merges into one include/ tree (the
# package paths do not collide). Only the versioned interface directories:
# the shared header-only helpers of the interface libraries stay private.
set(camres_header_dirs
  ${PROJECT_SOURCE_DIR}/include
  ${PROJECT_SOURCE_DIR}/platform/liblog/include
  ${PROJECT_SOURCE_DIR}/platform/libutils/include
  ${PROJECT_SOURCE_DIR}/platform/libcutils/include
  ${PROJECT_SOURCE_DIR}/platform/libhidlbase/include)
foreach(version 1.0 1.1 1.2 1.3 1.4 1.5)
  list(APPEND camres_header_dirs ${PROJECT_SOURCE_DIR}/interfaces/camResource/${version}/include)
endforeach()
foreach(sub dceService orbService matcherService algoService)
  list(APPEND camres_header_dirs ${PROJECT_SOURCE_DIR}/interfaces/camResource/${sub}/1.0/include)
endforeach()
foreach(dir ${camres_header_dirs})
  install(DIRECTORY ${dir}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
endforeach()

# The client test kit (testing/), when it is built against an installed
# GoogleTest: its library, headers and relay program. CMake only: its users
# link gMock through GTest's own package, which the config finds for them.
if(CAMRES_TESTING_INSTALL)
  set_target_properties(testing PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS testing
    EXPORT camResourceTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/testing/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    FILES_MATCHING PATTERN "*.h")
  install(TARGETS camres_testing_relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_target_properties(camres_testing_relay PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  set(camres_config_dependencies "find_dependency(GTest CONFIG)")
else()
  set(camres_config_dependencies "")
endif()

# The programs of the platform stand-in and the tools: service manager,
# lister, compliance check, call recordings, trace merging.
foreach(program hwservicemanager camres_lshal camres_check camres_capture)
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endforeach()
install(TARGETS camres_trace_merge RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})  # links no library of ours
# The samples, for trying the installed tree out: service, client and the
# implementation they load, together in a directory of their own. Never in
# lib/: the loader searches there, and the sample would answer for a user's
# own implementation of the same name. The programs find it beside them.
set(camres_examples_dir ${CMAKE_INSTALL_LIBDIR}/camResource/examples)
foreach(program camResource_1_6_service camres_sample_client camResource_1_6_impl)
  install(TARGETS ${program} RUNTIME DESTINATION ${camres_examples_dir} LIBRARY DESTINATION ${camres_examples_dir})
  set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
endforeach()

# CMake package: find_package(camResource) gives camResource::<target>.
set(camres_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/camResource)
install(EXPORT camResourceTargets NAMESPACE camResource:: DESTINATION ${camres_cmake_dir})
file(WRITE ${CMAKE_BINARY_DIR}/packaging/camResourceConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
@camres_config_dependencies@
include("${CMAKE_CURRENT_LIST_DIR}/camResourceTargets.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/CamresImpl.cmake")
check_required_components(camResource)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/packaging/camResourceConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/camResourceConfig.cmake
  INSTALL_DESTINATION ${camres_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/camResourceConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/camResourceConfig.cmake
              ${CMAKE_BINARY_DIR}/packaging/camResourceConfigVersion.cmake
              ${PROJECT_SOURCE_DIR}/cmake/CamresImpl.cmake
  DESTINATION ${camres_cmake_dir})

# pkg-config: one module per library; Requires follows the target's own
# public link libraries, so `pkg-config --libs camResource-1.6` pulls in the
# whole stack. The prefix is taken at install time (cmake --install --prefix).
foreach(target ${camres_install_targets})
  get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  set(requires "")
  foreach(dep ${deps})
    if(DEFINED camres_pkg_${dep})
      list(APPEND requires ${camres_pkg_${dep}})
    endif()
  endforeach()
  list(JOIN requires ", " requires)
  set(module ${camres_pkg_${target}})
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/${module}.pc.in CONTENT
"libdir=\${prefix}/${CMAKE_INSTALL_LIBDIR}
includedir=\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}

Name: ${module}
Description: $<TARGET_FILE_NAME:${target}> (camResource ${PROJECT_VERSION})
Version: ${PROJECT_VERSION}
Requires: ${requires}
Cflags: -I\${includedir} -std=c++20
Libs: -L\${libdir} -l$<TARGET_FILE_BASE_NAME:${target}> -Wl,-rpath,\${libdir}
Libs.private: -pthread -ldl
")
  install(CODE "
    file(READ \"${CMAKE_BINARY_DIR}/packaging/${module}.pc.in\" body)
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${module}.pc\"
         \"prefix=\${CMAKE_INSTALL_PREFIX}\\n\${body}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/${module}.pc\")")
endforeach()
