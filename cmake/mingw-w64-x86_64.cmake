# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads, which std::thread
# and std::jthread need), against the static libraries of one prefix (scripts/windows-build
# makes it): -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake [-DMIRELOCK_WINDOWS_PREFIX=dir]
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

# Debian's mingw-w64 compilers call themselves "12-posix" (__GNUC_MINOR__ and the patch level
# read 0), so `version` takes the GCC release from the compiler's package instead.
find_program(mirelock_cxx_path ${CMAKE_CXX_COMPILER} NO_CACHE)
if(mirelock_cxx_path)
  get_filename_component(mirelock_cxx_path "${mirelock_cxx_path}" REALPATH)
  execute_process(COMMAND dpkg-query -S ${mirelock_cxx_path}
                  OUTPUT_VARIABLE mirelock_cxx_pkg ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE ":.*" "" mirelock_cxx_pkg "${mirelock_cxx_pkg}")
  if(mirelock_cxx_pkg)
    execute_process(COMMAND dpkg-query -W -f=\${Version} ${mirelock_cxx_pkg}
                    OUTPUT_VARIABLE mirelock_cxx_pkg_version ERROR_QUIET)
    if(mirelock_cxx_pkg_version MATCHES "^([0-9]+:)?([0-9]+\\.[0-9]+\\.[0-9]+)")
      set(MIRELOCK_COMPILER_VERSION ${CMAKE_MATCH_2})
    endif()
  endif()
endif()

if(NOT MIRELOCK_WINDOWS_PREFIX)
  set(MIRELOCK_WINDOWS_PREFIX ${CMAKE_CURRENT_LIST_DIR}/../build-win/prefix)
endif()
get_filename_component(MIRELOCK_WINDOWS_PREFIX "${MIRELOCK_WINDOWS_PREFIX}" ABSOLUTE)
# try_compile projects read this file again; they need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MIRELOCK_WINDOWS_PREFIX)

# Headers, libraries and packages come from the prefix (and the compiler's own sysroot) only:
# nothing of the build host's /usr may become part of the Windows build. Programs are the
# host's.
set(CMAKE_FIND_ROOT_PATH ${MIRELOCK_WINDOWS_PREFIX} /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH ${MIRELOCK_WINDOWS_PREFIX})
set(ENV{PKG_CONFIG_LIBDIR} ${MIRELOCK_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR ${MIRELOCK_WINDOWS_PREFIX})
# Without -static the executable needs libstdc++, libgcc and winpthread DLLs beside it, and
# Windows (Wine too) refuses to start it without a word.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Programs built for the target run under Wine on the build host.
find_program(MIRELOCK_WINE NAMES wine wine64)
if(MIRELOCK_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MIRELOCK_WINE})
endif()
