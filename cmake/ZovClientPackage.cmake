# The client library as a package for client programs: `cmake --install`
# writes, under the prefix,
#   lib/                       libzovclient.so, the libraries it links and
#                              loads (zovmedia, zovos, json, zovavi, zovwave),
#                              the player program zovplayer and the stand-in
#                              player library libtestplayer_full.so; one
#                              folder, as the library looks for zovplayer and
#                              zovavi beside itself, found through $ORIGIN
#   include/zovclient/         the public headers, flat
#   lib/cmake/zovclient/       find_package(zovclient): zovclient::zovclient
#   lib/pkgconfig/zovclient.pc for programs built without CMake
# Included once every target exists, so that it can name them all.

set(ZOVCLIENT_PUBLIC_HEADERS
  source/clientsdk/clientsdk.h
  source/clientsdk/cfgsdk/cfgsdk_records.h
  source/clientsdk/cfgtv/cfgtv.h
  source/clientsdk/client_archive/client_archive.h
  source/clientsdk/client_batch/client_batch.h
  source/clientsdk/client_cfg/client_cfg.h
  source/clientsdk/client_download/client_download.h
  source/clientsdk/client_hardplay/client_hardplay.h
  source/clientsdk/client_ias/client_ias.h
  source/clientsdk/client_network/client_network.h
  source/clientsdk/client_nvr/client_nvr.h
  source/clientsdk/client_nvr_download/client_nvr_download.h
  source/clientsdk/client_ptz/client_ptz.h
  source/clientsdk/client_pushstream/client_pushstream.h
  source/clientsdk/client_realimage/client_realimage.h
  source/clientsdk/client_realplay/client_realplay_api.h
  source/clientsdk/client_realplay/client_realplay_save.h
  source/clientsdk/client_tv/client_tv.h
  source/clientsdk/client_upload/client_upload.h
  source/clientsdk/client_vs/client_vs.h
  source/clientsdk/client_vs/client_vs_config.h
  source/clientsdk/client_vs/client_vs_queries.h
  source/clientsdk/clientplayer/client_player.h
  source/clientsdk/clientplayer/client_player_slots.h
  source/clientsdk/core/client_player_settings.h
  source/clientsdk/net_findfile/net_findfile.h
  source/include/client_mess.h
  source/include/client_player_lib.h
  source/include/media_info.h
  source/include/nvr_records.h
  source/include/playback_info.h
  source/include/upload_info.h
  source/include/vod_time.h)
list(TRANSFORM ZOVCLIENT_PUBLIC_HEADERS PREPEND ${CMAKE_SOURCE_DIR}/)

set(ZOVCLIENT_INSTALL_TARGETS zovclient zovmedia zovos json zovavi zovwave zovplayer)
if(TARGET testplayer_full)
  list(APPEND ZOVCLIENT_INSTALL_TARGETS testplayer_full)
endif()
install(TARGETS ${ZOVCLIENT_INSTALL_TARGETS}
  LIBRARY DESTINATION lib COMPONENT zovclient
  RUNTIME DESTINATION lib COMPONENT zovclient)
install(FILES ${ZOVCLIENT_PUBLIC_HEADERS} DESTINATION include/zovclient COMPONENT zovclient)
# The same list, one a line, for the test that reads what the package
# declares.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/zovclient/public_headers.txt CONTENT "$<JOIN:${ZOVCLIENT_PUBLIC_HEADERS},\n>\n")

# A sanitizer build's libraries need the sanitizer runtime loaded first, so
# a program linking them must be built with the same sanitizers: the package
# carries the link flag.
set(ZOVCLIENT_LINK_FLAGS "")
if(ZOV_SANITIZE)
  set(ZOVCLIENT_LINK_FLAGS "-fsanitize=address,undefined")
elseif(ZOV_UBSAN)
  set(ZOVCLIENT_LINK_FLAGS "-fsanitize=undefined")
elseif(ZOV_TSAN)
  set(ZOVCLIENT_LINK_FLAGS "-fsanitize=thread")
endif()
# Clang's libraries call the C++ half of the UBSan runtime (the function and
# vptr checks), which its driver links into C++ programs only: a C program
# asks for it, and for the C++ library that half is built on.
if((ZOV_SANITIZE OR ZOV_UBSAN) AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  string(APPEND ZOVCLIENT_LINK_FLAGS " -fsanitize-link-c++-runtime -lstdc++")
endif()
# One version for find_package(zovclient 1.0) and pkg-config; a program
# asking for 1.x takes any 1.y at or above it.
set(ZOVCLIENT_VERSION 1.0)
configure_file(${CMAKE_SOURCE_DIR}/cmake/zovclientConfig.cmake.in ${CMAKE_BINARY_DIR}/zovclient/zovclientConfig.cmake
  @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/zovclient.pc.in ${CMAKE_BINARY_DIR}/zovclient/zovclient.pc @ONLY)
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/zovclient/zovclientConfigVersion.cmake
  VERSION ${ZOVCLIENT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/zovclient/zovclientConfig.cmake ${CMAKE_BINARY_DIR}/zovclient/zovclientConfigVersion.cmake
  DESTINATION lib/cmake/zovclient COMPONENT zovclient)
install(FILES ${CMAKE_BINARY_DIR}/zovclient/zovclient.pc DESTINATION lib/pkgconfig COMPONENT zovclient)

if(ZOV_BUILD_TESTS)
  # The example and the package's programs have the client library load the
  # player and AVI libraries by name, so the clang check runs them as well
  # (cmake/ZovBuild.cmake labels only the test binaries it builds).
  # The example as the build made it, on the simulator.
  add_test(NAME client_example
    COMMAND bash ${CMAKE_SOURCE_DIR}/examples/client/run_on_simulator.sh $<TARGET_FILE:zovsim_platform_prog>
      $<TARGET_FILE:client_example> --player $<TARGET_FILE:testplayer_full> --seconds 2)
  set_tests_properties(client_example PROPERTIES LABELS "integration;loads_libs" TIMEOUT 120)
  # The package as a newcomer uses it: installed into a prefix in the build
  # folder, then the example and a C program built out of the tree against
  # it alone and run on the simulator.
  set(ZOVCLIENT_PACKAGE_TEST_ARGS ${CMAKE_BINARY_DIR} ${CMAKE_BINARY_DIR}/client-package
    $<TARGET_FILE:zovsim_platform_prog> ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER})
  foreach(step install example c)
    add_test(NAME client_package_${step}
      COMMAND bash ${CMAKE_SOURCE_DIR}/examples/client/test_package.sh ${step} ${ZOVCLIENT_PACKAGE_TEST_ARGS})
    # Each installed header is compiled on its own, in C and C++: some fifty
    # compiler runs, which a machine busy with other builds stretches.
    set_tests_properties(client_package_${step} PROPERTIES LABELS "integration;loads_libs" TIMEOUT 900)
  endforeach()
  set_tests_properties(client_package_install PROPERTIES FIXTURES_SETUP zovclient_prefix)
  set_tests_properties(client_package_example client_package_c PROPERTIES FIXTURES_REQUIRED zovclient_prefix)
  if(ZOV_TSAN)
    # As for every other test: a report fails the test, also one printed by
    # a process it started (the simulator, a player process).
    set_tests_properties(client_example PROPERTIES TIMEOUT 480 FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer")
    set_tests_properties(client_package_install client_package_example client_package_c PROPERTIES TIMEOUT 1200
      FAIL_REGULAR_EXPRESSION "WARNING: ThreadSanitizer")
  endif()
endif()
