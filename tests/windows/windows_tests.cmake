# The test suite of the Windows build (included from tests/CMakeLists.txt): the tests that do
# not depend on the system, the platform layer's, and the HTTP, server-access and download tests
# against the fault-injecting server, which runs on the Linux side (VESK_TEST_SERVER_HOST).
set(VESK_TEST_SERVER_HOST "" CACHE FILEPATH
    "The Linux build's tests/vesk-test-server-host, for the HTTP tests under Wine")

# A launcher built with publication keys (tests/data/publish_a.pub and publish_b.pub), for the
# end-to-end runs of signed publications.
vesk_settings_object(vesk_settings_signed ${CMAKE_CURRENT_SOURCE_DIR}/data/vesk_launcher_private_signed.json)
vesk_launcher_executable(vesk-launcher-signed packaged vesk_settings_signed)

# The game client of the tests, as a Windows program.
add_executable(fake_dorvan fake_game/fake_game.cpp $<TARGET_OBJECTS:vesk_settings>)
target_link_libraries(fake_dorvan PRIVATE vesk_token nlohmann_json::nlohmann_json)

# Tells the launcher's window that the session ends (the window tests under Wine).
add_executable(vesk-end-session windows/end_session.cpp)

# Holds a file as a scanner or the game would, for the end-to-end tests of held files. A program
# of the window subsystem: a console one would have Wine start its desktop process for the
# console's window, bound to the display of the test that started it, and a window test after
# it would meet that desktop.
add_executable(hold_file windows/hold_file.cpp)
target_link_options(hold_file PRIVATE -municode -mwindows)

add_library(vesk_test_support STATIC
    support/update_fixture.cpp
    support/windows/process_windows.cpp
    support/windows/remote_http_server.cpp
    support/windows/fs_faults_windows.cpp)
target_link_libraries(vesk_test_support PUBLIC vesk_launcher gtest nlohmann_json::nlohmann_json
    ZLIB::ZLIB Threads::Threads ws2_32)
target_include_directories(vesk_test_support PUBLIC /usr/src/googletest/googletest/include)
target_compile_definitions(vesk_test_support PUBLIC
    VESK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VESK_TEST_SETTINGS_FILE="${VESK_PRIVATE_SETTINGS}")

set(VESK_WINDOWS_TESTS
    compressed_test.cpp
    console_test.cpp
    delta_test.cpp
    download_test.cpp
    file_access_test.cpp
    formats_test.cpp
    hash_pipeline_test.cpp
    hash_index_test.cpp
    http_test.cpp
    local_reuse_test.cpp
    options_test.cpp
    platform_test.cpp
    windows/platform_windows_test.cpp
    windows/window_font_windows_test.cpp
    windows/winhttp_test.cpp
    progress_model_test.cpp
    server_access_test.cpp
    support_log_test.cpp
    token_test.cpp)
add_executable(vesk_tests ${VESK_WINDOWS_TESTS} windows/started_marker.cpp
    $<TARGET_OBJECTS:vesk_identity_packaged> $<TARGET_OBJECTS:vesk_settings>)
target_link_libraries(vesk_tests PRIVATE vesk_test_support gtest_main)
# Precompiled once for the support library, whose flags the test program shares.
target_precompile_headers(vesk_test_support PRIVATE <gtest/gtest.h> <nlohmann/json.hpp> <filesystem>
    <string> <vector> <map> <functional>)
target_precompile_headers(vesk_tests REUSE_FROM vesk_test_support)
add_dependencies(vesk_tests fake_dorvan vesk-end-session)

# One ctest test per GoogleTest test that this build holds (tests left out for Windows are not
# listed), asked of the program itself under Wine when ctest starts.
include(GoogleTest)
gtest_discover_tests(vesk_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 300
    PROPERTIES FIXTURES_REQUIRED wine_services TIMEOUT 600)
# The longest first (tests/long_tests.cmake).
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_SOURCE_DIR}/long_tests.cmake)

# Wine's prefix in this build folder, one persistent wine server, and the Linux-side test server
# host for the whole run.
set(services ${CMAKE_CURRENT_SOURCE_DIR}/windows/services.sh)
add_test(NAME wine_services_start
         COMMAND ${services} start ${CMAKE_BINARY_DIR} "${VESK_TEST_SERVER_HOST}")
add_test(NAME wine_services_stop COMMAND ${services} stop ${CMAKE_BINARY_DIR})
set_tests_properties(wine_services_start PROPERTIES FIXTURES_SETUP wine_services TIMEOUT 300)
set_tests_properties(wine_services_stop PROPERTIES FIXTURES_CLEANUP wine_services)

