# Libraries for the Windows build that Debian has no Windows build of: cross-built from Debian's
# source package into the build folder the first time the folder is configured
# (tools/build-debian-source-mingw.sh), then linked statically like the rest of the launcher.
# vesk_debian_source_mingw(PACKAGE LIBRARY) builds PACKAGE once and sets VESK_<LIBRARY>_PREFIX
# to the folder holding lib/lib<LIBRARY>.a and include/.
function(vesk_debian_source_mingw package library)
    set(prefix ${CMAKE_BINARY_DIR}/deps/${package})
    if(NOT EXISTS ${prefix}/lib/lib${library}.a)
        message(STATUS "Cross-building ${package} from Debian's source package (once per build folder)")
        execute_process(
            COMMAND ${CMAKE_SOURCE_DIR}/tools/build-debian-source-mingw.sh ${package} ${prefix}
                    ${CMAKE_BINARY_DIR}/deps/${package}-build
            RESULT_VARIABLE _rc)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "${package} could not be cross-built (see the output above)")
        endif()
    endif()
    string(TOUPPER ${library} upper)
    set(VESK_${upper}_PREFIX ${prefix} PARENT_SCOPE)
endfunction()

vesk_debian_source_mingw(libsodium sodium)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
    IMPORTED_LOCATION ${VESK_SODIUM_PREFIX}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${VESK_SODIUM_PREFIX}/include
    # The headers would otherwise declare the functions as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

vesk_debian_source_mingw(libzstd zstd)
add_library(vesk_zstd_mingw STATIC IMPORTED)
set_target_properties(vesk_zstd_mingw PROPERTIES
    IMPORTED_LOCATION ${VESK_ZSTD_PREFIX}/lib/libzstd.a
    INTERFACE_INCLUDE_DIRECTORIES ${VESK_ZSTD_PREFIX}/include)
