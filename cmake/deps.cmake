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
# elfutils' libdw (libdw-dev; pc `libdw`, no CMake config): file and line of
# traced frames at the debug levels. Its headers only at build time: the
# library (Debian's libdw1, SONAME libdw.so.1) is loaded on first use
# (zuvocommon/debug_places.cpp), so nothing of it is linked.
pkg_check_modules(LIBDW REQUIRED libdw)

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

# Libraries that only the project's own code calls are linked statically
# where Debian ships the static library: a tool start would otherwise map and
# relocate each of them and the chains behind them, for every tool and for
# `--version` alike. Kept shared: OpenSSL, zlib and Zstandard (libcurl, loaded
# on first use, brings them anyway), PAM and MariaDB Connector/C (they load
# modules and plugins that link the shared library themselves), newt (its
# static form warns at every link), {fmt} and toml++ (no static library in
# Debian).
option(ZUVO_STATIC_LIBS "Link libarchive, libxml2, ICU, SQLite, PCRE2, ncurses, LZ4 and bzip2 statically" ON)
if(ZUVO_STATIC_LIBS)
  set(_zuvo_static_dir /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
  set(_zuvo_static_missing)
  foreach(_lib archive nettle lzma xml2 icui18n icuuc icudata sqlite3 pcre2-8 ncursesw tinfo lz4 bz2)
    if(NOT EXISTS ${_zuvo_static_dir}/lib${_lib}.a)
      list(APPEND _zuvo_static_missing lib${_lib}.a)
    endif()
    set(_zuvo_a_${_lib} ${_zuvo_static_dir}/lib${_lib}.a)
  endforeach()
  if(_zuvo_static_missing)
    message(STATUS "Static libraries missing (${_zuvo_static_missing}): linking the shared ones")
  else()
    # The archive, then what it needs (static archives in dependency order).
    function(_zuvo_static target)
      get_target_property(_type ${target} TYPE)
      if(NOT _type STREQUAL "INTERFACE_LIBRARY")
        list(POP_FRONT ARGN _first)
        set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_first} IMPORTED_LOCATION_RELEASE ${_first}
                                                   IMPORTED_CONFIGURATIONS "")
      endif()
      set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARGN})
    endfunction()
    set(_icu ${_zuvo_a_icui18n} ${_zuvo_a_icuuc} ${_zuvo_a_icudata} Threads::Threads m ${CMAKE_DL_LIBS})
    set(_xml2 ${_zuvo_a_xml2} ${_icu} ${_zuvo_a_lzma} ZLIB::ZLIB m)
    _zuvo_static(ICU::i18n ${_zuvo_a_icui18n} ${_zuvo_a_icuuc} ${_zuvo_a_icudata} Threads::Threads m ${CMAKE_DL_LIBS})
    _zuvo_static(ICU::uc ${_zuvo_a_icuuc} ${_zuvo_a_icudata} Threads::Threads m ${CMAKE_DL_LIBS})
    _zuvo_static(LibXml2::LibXml2 ${_xml2})
    # libacl1 ships no link name without its -dev package: the library itself.
    find_library(ZUVO_ACL_LIBRARY NAMES acl libacl.so.1 REQUIRED)
    _zuvo_static(LibArchive::LibArchive ${_zuvo_a_archive} ${_zuvo_a_nettle} ${ZUVO_ACL_LIBRARY} ${_zuvo_a_lzma} zstd::libzstd_shared
                 ${_zuvo_a_lz4} ${_zuvo_a_bz2} ZLIB::ZLIB ${_xml2})
    _zuvo_static(SQLite::SQLite3 ${_zuvo_a_sqlite3} m ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS})
    _zuvo_static(PkgConfig::PCRE2 ${_zuvo_a_pcre2-8})
    _zuvo_static(PkgConfig::NCURSESW ${_zuvo_a_ncursesw} ${_zuvo_a_tinfo} ${CMAKE_DL_LIBS})
    _zuvo_static(PkgConfig::LZ4 ${_zuvo_a_lz4})
    _zuvo_static(BZip2::BZip2 ${_zuvo_a_bz2})
  endif()
endif()
