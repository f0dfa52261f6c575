# Shared build rules: the service folder, visibility, sanitizers, tests.

# Everything the service needs at run time lands in one folder, the way it is
# deployed: programs and lib<name>.so side by side, found through $ORIGIN.
set(ZOV_SERVICE_DIR ${CMAKE_BINARY_DIR}/service)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${ZOV_SERVICE_DIR})
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${ZOV_SERVICE_DIR})
set(CMAKE_BUILD_RPATH "\$ORIGIN")
set(CMAKE_INSTALL_RPATH "\$ORIGIN")
set(CMAKE_BUILD_WITH_INSTALL_RPATH OFF)
set(CMAKE_SKIP_BUILD_RPATH OFF)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)

add_compile_options(-Wall -Wextra)

if(ZOV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# The thread build: ThreadSanitizer cannot be combined with AddressSanitizer,
# so it is a build of its own (scripts/build.sh tsan).
option(ZOV_TSAN "Build with ThreadSanitizer instead of AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(ZOV_TSAN)
  if(ZOV_SANITIZE)
    message(FATAL_ERROR "ZOV_TSAN and ZOV_SANITIZE exclude each other")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# The clang check build (scripts/build.sh clang): UndefinedBehaviorSanitizer
# alone, the part of the ASan build that clang checks beyond GCC (calls
# through a pointer of another function type), at a fraction of its cost.
option(ZOV_UBSAN "Build with UndefinedBehaviorSanitizer alone" OFF)
option(ZOV_CHECK_BUILD "Compile the tests outside the loads_libs folders without linking them" OFF)
if(ZOV_UBSAN)
  if(ZOV_SANITIZE OR ZOV_TSAN)
    message(FATAL_ERROR "ZOV_UBSAN excludes ZOV_SANITIZE and ZOV_TSAN")
  endif()
  add_compile_options(-fsanitize=undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=undefined)
endif()

# A shared library names every library it needs. Clang links the sanitizer
# runtimes into executables only (a shared library resolves them from the
# program that loads it), so its sanitizer builds leave those symbols open;
# GCC links the runtime into each library and keeps the check.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR NOT (ZOV_SANITIZE OR ZOV_TSAN OR ZOV_UBSAN))
  add_link_options(-Wl,--no-undefined)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Adds every direct sub-folder of DIR that has a CMakeLists.txt.
function(zov_add_subdirectories dir)
  file(GLOB children RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(sub ${child} DIRECTORY)
    if(NOT "${dir}/${sub}" STREQUAL "source/platform" AND NOT "${dir}/${sub}" STREQUAL "tests/sim")
      add_subdirectory(${dir}/${sub})
    endif()
  endforeach()
endfunction()

# zov_add_library(name SOURCES ... [LIBS ...]) : a shared library in the service folder.
function(zov_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS;INCLUDES" ${ARGN})
  add_library(${name} SHARED ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/source/include ${A_INCLUDES})
  target_link_libraries(${name} PUBLIC ${A_LIBS})
endfunction()

# Test folders whose tests call into libraries loaded by name: plugins, the
# business modules and the service manager's module table, door-server
# loaders, player and AVI libraries. Their tests also carry the label
# loads_libs, which scripts/test.sh's clang check runs: clang's UBSan stops
# on a call through a pointer of another function type, and such calls cross
# exactly these seams.
set(ZOV_LOADS_LIBS_FOLDERS alarm_bussiness clientplayer door_bussiness door_gt doorserver_btk doorserver_ds e2e
  lockgate_bussiness lockgate_jielink plugin_libs server_manger zovavi zovwg)

# zov_add_test(name SOURCES ... [LIBS ...] [LABEL unit|integration] [TIMEOUT s] [ENV VAR=value ...])
# Test binaries live beside the service libraries so that plugins loaded by
# name from "the service folder" are found the same way as in production.
function(zov_add_test name)
  cmake_parse_arguments(A "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(ZOV_TSAN)
    # Instrumented threads run several times slower; a report alone fails the
    # test, also one printed by a process the test started.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 4")
    set(A_TSAN_FAIL FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer")
  endif()
  set(A_ENV_PROP)
  if(A_ENV)
    set(A_ENV_PROP ENVIRONMENT "${A_ENV}")
  endif()
  get_filename_component(A_FOLDER ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(A_FOLDER IN_LIST ZOV_LOADS_LIBS_FOLDERS)
    set_property(DIRECTORY PROPERTY LABELS loads_libs)
  elseif(ZOV_CHECK_BUILD)
    # Compiled, so that this compiler still builds every test, but neither
    # linked nor run: the check build runs the loads_libs tests only.
    add_library(${name} OBJECT ${A_SOURCES})
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/source/include ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZOV_SERVICE_DIR}/tests BUILD_RPATH "\$ORIGIN/..;\$ORIGIN")
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/source/include ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${A_TSAN_FAIL} ${A_ENV_PROP} DISCOVERY_TIMEOUT 60)
endfunction()

if(ZOV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
