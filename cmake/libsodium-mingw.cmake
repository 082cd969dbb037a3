# libsodium for the Windows build: cross-built from Debian's source package into the build
# folder the first time the folder is configured (tools/build-libsodium-mingw.sh), then linked
# statically like the rest of the launcher.
set(VESK_SODIUM_PREFIX ${CMAKE_BINARY_DIR}/deps/libsodium)
if(NOT EXISTS ${VESK_SODIUM_PREFIX}/lib/libsodium.a)
    message(STATUS "Cross-building libsodium from Debian's source package (once per build folder)")
    execute_process(
        COMMAND ${CMAKE_SOURCE_DIR}/tools/build-libsodium-mingw.sh ${VESK_SODIUM_PREFIX}
                ${CMAKE_BINARY_DIR}/deps/libsodium-build
        RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "libsodium could not be cross-built (see the output above)")
    endif()
endif()
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
    IMPORTED_LOCATION ${VESK_SODIUM_PREFIX}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${VESK_SODIUM_PREFIX}/include
    # The headers would otherwise declare the functions as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)
