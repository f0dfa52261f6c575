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

# zov_add_test(name SOURCES ... [LIBS ...] [LABEL unit|integration] [TIMEOUT s] [ENV VAR=value ...]
#              [OWN_PROCESS])
# Test binaries live beside the service libraries so that plugins loaded by
# name from "the service folder" are found the same way as in production.
# OWN_PROCESS: each test needs a process of its own (the service it starts
# runs once per process); run whole, the binary runs each test in a child
# (tests/support/own_process_main.cpp), as ctest does.
# LOCK: a ctest RESOURCE_LOCK for every test of the binary, which then runs
# them one at a time, as a whole run does. They are started first (a high
# COST), so that their chain runs beside the other tests, not after them.
function(zov_add_test name)
  cmake_parse_arguments(A "OWN_PROCESS" "LABEL;TIMEOUT;LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT A_LABEL)
    set(A_LABEL unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # A sanitizer's report alone fails the test, however the process that
  # printed it ended (one that reports at exit may still exit 0), also one
  # printed by a process the test started.
  set(A_SAN_FAIL FAIL_REGULAR_EXPRESSION "ERROR: (Address|Leak)Sanitizer|: runtime error: |WARNING: ThreadSanitizer")
  if(ZOV_TSAN)
    # Instrumented threads run several times slower.
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 4")
  endif()
  set(A_ENV_PROP)
  if(A_ENV)
    set(A_ENV_PROP ENVIRONMENT "${A_ENV}")
  endif()
  if(A_LOCK)
    list(APPEND A_ENV_PROP RESOURCE_LOCK ${A_LOCK} COST 10000)
  endif()
  add_executable(${name} ${A_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${ZOV_SERVICE_DIR}/tests BUILD_RPATH "\$ORIGIN/..;\$ORIGIN"
                                           ZOV_TEST_LABEL ${A_LABEL})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/source/include ${CMAKE_SOURCE_DIR}/tests)
  if(A_OWN_PROCESS)
    target_link_libraries(${name} PRIVATE zovtest_own_process_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${name} PROPERTIES LABELS ${A_LABEL} TIMEOUT ${A_TIMEOUT} ${A_SAN_FAIL} ${A_ENV_PROP} DISCOVERY_TIMEOUT 60)
  set_property(GLOBAL APPEND PROPERTY ZOV_TESTS ${name})
endfunction()

# The environment of a test that measures its process's peak memory: the
# AddressSanitizer's quarantine would keep what the code freed resident.
set(ZOV_PEAK_MEMORY_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0")

# zov_test_properties(binary TESTS name... PROPERTY prop value...): a ctest
# property for some tests of a binary only, where gtest_discover_tests sets
# them for all (RESOURCE_LOCK for a test that needs a fixed port, say).
# A test named here that the binary no longer has is reported when ctest
# reads the tests, so that a renamed test does not silently lose them. A
# TIMEOUT is scaled under ThreadSanitizer as zov_add_test scales its own.
function(zov_test_properties binary)
  cmake_parse_arguments(A "" "" "TESTS;PROPERTY" ${ARGN})
  list(GET A_PROPERTY 0 first)
  if(ZOV_TSAN AND first STREQUAL "TIMEOUT")
    list(GET A_PROPERTY 1 seconds)
    math(EXPR seconds "${seconds} * 4")
    set(A_PROPERTY TIMEOUT ${seconds})
  endif()
  # Each call writes a file of its own, numbered by the calls so far (the
  # length of a list, no test on a number): a second call that took the
  # first one's file would drop the first call's properties unseen.
  set_property(TARGET ${binary} APPEND PROPERTY ZOV_PROPERTY_FILES x)
  get_property(calls TARGET ${binary} PROPERTY ZOV_PROPERTY_FILES)
  list(LENGTH calls n)
  list(POP_FRONT A_PROPERTY prop)
  set(props " ${prop} [==[${A_PROPERTY}]==]")
  set(text)
  foreach(t ${A_TESTS})
    string(APPEND text "list(FIND ${binary}_TESTS [==[${t}]==] at)
if(at GREATER -1)
  set_tests_properties([==[${t}]==] PROPERTIES${props})
elseif(DEFINED ${binary}_TESTS)
  message(WARNING \"${binary} has no test ${t} (zov_test_properties in ${CMAKE_CURRENT_SOURCE_DIR})\")
endif()
")
  endforeach()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${binary}_properties_${n}.cmake")
  file(CONFIGURE OUTPUT "${file}" CONTENT "${text}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Calls into libraries loaded by name. Clang's UBSan stops on a call through
# a pointer of another function type, and such calls cross exactly the seams
# where an entry point is found by name (dlsym, os_lib_symbol) and called, or
# a table of functions such an entry point returned. scripts/test.sh's clang
# check runs the tests labelled loads_libs; which those are is read from the
# build itself once every folder is added, not kept by hand: a test binary
# gets the label when
# - its own sources (or the headers of tests/ they include) or any target it
#   links, directly or through others, look up an entry point by name;
# - it, or a target it links, depends on a shared library without linking it
#   (the build makes such a library for it to load by name);
# - it depends on a program of the build (one it starts) for which either
#   holds.
# os_lib_symbol's own definition is the lookup, not a call through it.
set(ZOV_BY_NAME_CALL "(dlsym|os_lib_symbol)[ \t]*\\(")
set(ZOV_BY_NAME_WRAPPER "void \\*os_lib_symbol\\(void \\*")

# Sets out to 1 when the file, or a header it includes from its own folder
# or tests/, looks up an entry point by name.
function(zov_file_calls_by_name file out)
  string(MD5 key "${file}")
  get_property(known GLOBAL PROPERTY ZOV_BY_NAME_${key} SET)
  if(known)
    get_property(v GLOBAL PROPERTY ZOV_BY_NAME_${key})
    set(${out} ${v} PARENT_SCOPE)
    return()
  endif()
  # Marked first, so that headers that include each other end the walk.
  set_property(GLOBAL PROPERTY ZOV_BY_NAME_${key} 0)
  set(v 0)
  if(EXISTS "${file}" AND NOT IS_DIRECTORY "${file}")
    file(READ "${file}" text)
    if(text MATCHES "${ZOV_BY_NAME_CALL}" AND NOT text MATCHES "${ZOV_BY_NAME_WRAPPER}")
      set(v 1)
    else()
      get_filename_component(here "${file}" DIRECTORY)
      string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
      foreach(inc ${includes})
        string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" inc "${inc}")
        foreach(base "${here}" "${CMAKE_SOURCE_DIR}/tests")
          if(EXISTS "${base}/${inc}")
            zov_file_calls_by_name("${base}/${inc}" sub)
            if(sub)
              set(v 1)
            endif()
            break()
          endif()
        endforeach()
        if(v)
          break()
        endif()
      endforeach()
    endif()
  endif()
  set_property(GLOBAL PROPERTY ZOV_BY_NAME_${key} ${v})
  set(${out} ${v} PARENT_SCOPE)
endfunction()

# Sets out to 1 when target tgt reaches a call into a library loaded by name
# as described above; why to the target and file or library that shows it.
function(zov_target_calls_by_name tgt out why)
  set(todo ${tgt})
  set(seen)
  while(NOT todo STREQUAL "")
    list(POP_FRONT todo t)
    if(t IN_LIST seen OR NOT TARGET "${t}")
      continue()
    endif()
    list(APPEND seen ${t})
    get_target_property(imported ${t} IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(type ${t} TYPE)
    get_target_property(dir ${t} SOURCE_DIR)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(sources ${t} SOURCES)
      foreach(src ${sources})
        if(src MATCHES "^\\$<TARGET_OBJECTS:([^>]+)>$")
          list(APPEND todo ${CMAKE_MATCH_1})
        elseif(NOT src MATCHES "\\$<")
          if(NOT IS_ABSOLUTE "${src}")
            set(src "${dir}/${src}")
          endif()
          zov_file_calls_by_name("${src}" calls)
          if(calls)
            set(${out} 1 PARENT_SCOPE)
            set(${why} "${t}: ${src}" PARENT_SCOPE)
            return()
          endif()
        endif()
      endforeach()
      get_target_property(links ${t} LINK_LIBRARIES)
    else()
      set(links)
    endif()
    get_target_property(ilinks ${t} INTERFACE_LINK_LIBRARIES)
    foreach(l ${links} ${ilinks})
      string(REGEX REPLACE "^\\$<LINK_ONLY:([^>]+)>$" "\\1" l "${l}")
      list(APPEND todo ${l})
    endforeach()
    get_target_property(deps ${t} MANUALLY_ADDED_DEPENDENCIES)
    foreach(d ${deps})
      if(TARGET "${d}")
        get_target_property(dtype ${d} TYPE)
        if(dtype STREQUAL "SHARED_LIBRARY" OR dtype STREQUAL "MODULE_LIBRARY")
          set(${out} 1 PARENT_SCOPE)
          set(${why} "${t}: loads ${d}" PARENT_SCOPE)
          return()
        endif()
        list(APPEND todo ${d})
      endif()
    endforeach()
  endwhile()
  set(${out} 0 PARENT_SCOPE)
endfunction()

# Run once every folder is added (deferred to the end of the top folder):
# labels the tests that reach a call into a library loaded by name. The
# check build (ZOV_CHECK_BUILD) compiles the others, so that this compiler
# still builds every test, but neither links nor runs them.
option(ZOV_CHECK_BUILD "Compile the tests that do not reach a library loaded by name without linking them" OFF)
function(zov_label_tests_by_name)
  get_property(tests GLOBAL PROPERTY ZOV_TESTS)
  set(labelled)
  foreach(name ${tests})
    zov_target_calls_by_name(${name} calls why)
    get_target_property(dir ${name} SOURCE_DIR)
    get_target_property(bindir ${name} BINARY_DIR)
    if(calls)
      list(APPEND labelled "${name} (${why})")
      get_target_property(label ${name} ZOV_TEST_LABEL)
      # gtest_discover_tests names the binary's tests in <name>_TESTS; this
      # file, included after its own, adds the label to each.
      set(file "${bindir}/${name}_loads_libs.cmake")
      file(CONFIGURE OUTPUT "${file}" CONTENT "foreach(t IN LISTS @name@_TESTS)
  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"@label@;loads_libs\")
endforeach()
" @ONLY)
      set_property(DIRECTORY ${dir} APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
    elseif(ZOV_CHECK_BUILD)
      set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
      add_custom_target(${name}_compiled ALL DEPENDS $<TARGET_OBJECTS:${name}>)
      get_property(includes DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES)
      list(FILTER includes EXCLUDE REGEX "/${name}\\[[0-9]+\\]_include\\.cmake$")
      set_property(DIRECTORY ${dir} PROPERTY TEST_INCLUDE_FILES ${includes})
    endif()
  endforeach()
  list(JOIN labelled "\n   " text)
  file(WRITE ${CMAKE_BINARY_DIR}/loads_libs.txt "${text}\n")
endfunction()

if(ZOV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  cmake_language(DEFER CALL zov_label_tests_by_name)
endif()
