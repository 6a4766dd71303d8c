# Every third-party dependency, wrapped once as a target. Link them PRIVATE.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(simdjson REQUIRED)
find_package(msgpack REQUIRED)
find_package(tomlplusplus REQUIRED)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(zstd CONFIG REQUIRED)
find_package(LibArchive REQUIRED)
find_package(LibXml2 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(fmt 9 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(GTest 1.12 CONFIG REQUIRED)
find_package(benchmark REQUIRED)
find_package(Intl REQUIRED)
find_package(Gettext REQUIRED)
include(GoogleTest)

pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(NCURSESW REQUIRED IMPORTED_TARGET ncursesw)
pkg_check_modules(NEWT REQUIRED IMPORTED_TARGET libnewt)
pkg_check_modules(MARIADB REQUIRED IMPORTED_TARGET libmariadb)
pkg_check_modules(PAM REQUIRED IMPORTED_TARGET pam)

add_library(zuvo_msgpack INTERFACE)
target_link_libraries(zuvo_msgpack INTERFACE msgpackc-cxx)
target_compile_definitions(zuvo_msgpack INTERFACE MSGPACK_NO_BOOST)

add_library(zuvo_pcre2 INTERFACE)
target_link_libraries(zuvo_pcre2 INTERFACE PkgConfig::PCRE2)
target_compile_definitions(zuvo_pcre2 INTERFACE PCRE2_CODE_UNIT_WIDTH=8)

# BLAKE3: the official C sources shipped by Debian, built as a static library.
file(GLOB _b3 LIST_DIRECTORIES true "/usr/share/cargo/registry/blake3-*/c")
if(NOT _b3)
  message(FATAL_ERROR "BLAKE3 sources missing: run scripts/bootstrap")
endif()
list(SORT _b3 COMPARE NATURAL ORDER DESCENDING)
list(GET _b3 0 BLAKE3_C_DIR)
add_library(blake3 STATIC ${BLAKE3_C_DIR}/blake3.c ${BLAKE3_C_DIR}/blake3_dispatch.c ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})

# librsync ships neither a .pc nor a CMake config.
find_path(LIBRSYNC_INCLUDE_DIR librsync.h REQUIRED)
find_library(LIBRSYNC_LIBRARY rsync REQUIRED)
add_library(librsync::librsync UNKNOWN IMPORTED)
set_target_properties(librsync::librsync PROPERTIES IMPORTED_LOCATION ${LIBRSYNC_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${LIBRSYNC_INCLUDE_DIR})

# Debian's python, not the pyenv one on PATH.
if(NOT DEFINED Python3_EXECUTABLE AND EXISTS /usr/bin/python3.11)
  set(Python3_EXECUTABLE /usr/bin/python3.11 CACHE FILEPATH "Debian python (pyenv shadows python3 on PATH)")
endif()
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Embed)
find_package(pybind11 2.10 CONFIG REQUIRED)
