# Libraries for the Windows build that Debian has no Windows build of: cross-built from Debian's
# source package into the build folder the first time the folder is configured
# (tools/build-debian-source-mingw.sh), then linked statically like the rest of the launcher.
# vesk_debian_source_mingw(PACKAGE LIBRARY [PACKAGE LIBRARY ...]) builds each PACKAGE once and
# sets VESK_<LIBRARY>_PREFIX to the folder holding lib/lib<LIBRARY>.a and include/. The packages
# build side by side: much of each build (the fetch, autoreconf, the configure script) runs on
# one core.
function(vesk_debian_source_mingw)
    set(builds "")
    set(names "")
    set(rest ${ARGN})
    while(rest)
        list(POP_FRONT rest package library)
        set(prefix ${CMAKE_BINARY_DIR}/deps/${package})
        if(NOT EXISTS ${prefix}/lib/lib${library}.a)
            list(APPEND builds ${package} ${prefix} ${CMAKE_BINARY_DIR}/deps/${package}-build)
            list(APPEND names ${package})
        endif()
        string(TOUPPER ${library} upper)
        set(VESK_${upper}_PREFIX ${prefix} PARENT_SCOPE)
    endwhile()
    if(names)
        list(JOIN names " and " what)
        message(STATUS "Cross-building ${what} from Debian's source packages (once per build folder)")
        # One build script per package, started together; each failure named.
        execute_process(
            COMMAND bash -c [=[
                script=$0 pids=() packages=()
                while [ $# -gt 0 ]; do
                    "$script" "$1" "$2" "$3" &
                    pids+=($!) packages+=("$1")
                    shift 3
                done
                status=0
                for i in "${!pids[@]}"; do
                    wait "${pids[i]}" || { echo "${packages[i]} could not be cross-built" >&2; status=1; }
                done
                exit $status]=] ${CMAKE_SOURCE_DIR}/tools/build-debian-source-mingw.sh ${builds}
            RESULT_VARIABLE _rc)
        if(NOT _rc EQUAL 0)
            message(FATAL_ERROR "${what}: not cross-built (see the output above)")
        endif()
    endif()
endfunction()

vesk_debian_source_mingw(libsodium sodium libzstd zstd)
add_library(PkgConfig::SODIUM STATIC IMPORTED)
set_target_properties(PkgConfig::SODIUM PROPERTIES
    IMPORTED_LOCATION ${VESK_SODIUM_PREFIX}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${VESK_SODIUM_PREFIX}/include
    # The headers would otherwise declare the functions as imported from a DLL.
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC)

add_library(vesk_zstd_mingw STATIC IMPORTED)
set_target_properties(vesk_zstd_mingw PROPERTIES
    IMPORTED_LOCATION ${VESK_ZSTD_PREFIX}/lib/libzstd.a
    INTERFACE_INCLUDE_DIRECTORIES ${VESK_ZSTD_PREFIX}/include)
