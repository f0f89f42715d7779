# CMake toolchain file for Windows x86-64 with Debian's mingw-w64 POSIX-thread compilers
# (g++-mingw-w64-x86-64-posix), finding libraries, headers, CMake packages and pkg-config
# modules only in the dependency prefix that scripts/windows/windows-deps.sh builds:
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DTAMSEVO_WINDOWS_DEPS="$(scripts/windows/windows-deps.sh)"
#
# TAMSEVO_WINDOWS_DEPS may also come from the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_tamsevo_host x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_tamsevo_host}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_tamsevo_host}-g++-posix)
set(CMAKE_RC_COMPILER ${_tamsevo_host}-windres)
set(CMAKE_AR ${_tamsevo_host}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_tamsevo_host}-ranlib CACHE FILEPATH "")

# The toolchain file is read again for every try_compile project, which sees only the variables
# it is told to forward.
if(NOT TAMSEVO_WINDOWS_DEPS AND DEFINED ENV{TAMSEVO_WINDOWS_DEPS})
  set(TAMSEVO_WINDOWS_DEPS "$ENV{TAMSEVO_WINDOWS_DEPS}")
endif()
if(NOT TAMSEVO_WINDOWS_DEPS)
  message(FATAL_ERROR "TAMSEVO_WINDOWS_DEPS is not set: pass -DTAMSEVO_WINDOWS_DEPS=\"$(scripts/windows/windows-deps.sh)\"")
endif()
set(TAMSEVO_WINDOWS_DEPS "${TAMSEVO_WINDOWS_DEPS}" CACHE PATH "Windows dependency prefix")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMSEVO_WINDOWS_DEPS)
# Keep the environment too, so try_compile's own reading of this file finds the prefix.
set(ENV{TAMSEVO_WINDOWS_DEPS} "${TAMSEVO_WINDOWS_DEPS}")

# The prefix is the only root searched for target files; programs (pkg-config, the tests'
# helpers) still come from the build machine. The compiler's own headers and libraries are
# found by the compiler itself.
set(CMAKE_FIND_ROOT_PATH "${TAMSEVO_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's modules and nothing of the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "${TAMSEVO_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
