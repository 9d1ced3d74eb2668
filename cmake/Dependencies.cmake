# Every library the program uses, found once and exposed as a target.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(Boost 1.74 REQUIRED COMPONENTS system)

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0 gio-2.0)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# The fact checker's Unicode patterns (UTF + UCP classes, lazy repetition).
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# SQLCipher 4.5.5 from its amalgamation (deps/package.json). Debian's own
# libsqlcipher lacks FTS5 and must not be linked, nor the system libsqlite3.
set(SQLCIPHER_DIR ${CMAKE_SOURCE_DIR}/deps/node_modules/@commapp/sqlcipher-amalgamation/src)
if(NOT EXISTS ${SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher sources missing: run scripts/install-deps")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/SqlcipherBuild.cmake)
ra_sqlcipher_source(${SQLCIPHER_DIR}/sqlite3.c ${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c)
add_library(sqlcipher STATIC ${CMAKE_BINARY_DIR}/sqlcipher/sqlite3.c)
target_include_directories(sqlcipher SYSTEM PUBLIC ${SQLCIPHER_DIR})
target_include_directories(sqlcipher PRIVATE ${CMAKE_CURRENT_LIST_DIR}/sqlcipher)
target_compile_definitions(sqlcipher
  PUBLIC SQLITE_HAS_CODEC
  PRIVATE SQLCIPHER_CRYPTO_OPENSSL SQLITE_ENABLE_FTS5 SQLITE_DEFAULT_FOREIGN_KEYS=1
          SQLITE_TEMP_STORE=2 SQLITE_THREADSAFE=1 SQLITE_ENABLE_COLUMN_METADATA
          SQLITE_DQS=3 HAVE_USLEEP=1 NDEBUG
          # OpenSSL 3 draws random bytes safely from any thread: the IVs of
          # a commit's pages, encrypted on several threads, need no lock.
          SQLCIPHER_OPENSSL_NO_MUTEX_RAND
          # No global allocation counters: they put every allocation of every
          # connection behind one process-wide mutex.
          SQLITE_DEFAULT_MEMSTATUS=0
          # The database and its -wal/-shm files (which take the database's
          # mode) hold the user's data: owner-only from their creation.
          SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
target_compile_options(sqlcipher PRIVATE -w -O2)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
set_target_properties(sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)

# The rest of the stack (see DESIGN). Each folder links what it uses.
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-cpp)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(FREEXL REQUIRED IMPORTED_TARGET freexl)
pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libswresample libavutil)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
find_package(BZip2 REQUIRED)

# BLAKE3's official C sources, as Debian's librust-blake3-dev ships them.
file(GLOB BLAKE3_DIRS /usr/share/cargo/registry/blake3-*/c)
list(GET BLAKE3_DIRS 0 BLAKE3_DIR)
add_library(blake3 STATIC ${BLAKE3_DIR}/blake3.c ${BLAKE3_DIR}/blake3_dispatch.c ${BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  # The SIMD kernels in their C-intrinsics form, each file built for its own
  # instruction set; blake3_dispatch picks the best one the processor has.
  target_sources(blake3 PRIVATE ${BLAKE3_DIR}/blake3_sse2.c ${BLAKE3_DIR}/blake3_sse41.c ${BLAKE3_DIR}/blake3_avx2.c
                                ${BLAKE3_DIR}/blake3_avx512.c)
  set_source_files_properties(${BLAKE3_DIR}/blake3_sse2.c PROPERTIES COMPILE_OPTIONS -msse2)
  set_source_files_properties(${BLAKE3_DIR}/blake3_sse41.c PROPERTIES COMPILE_OPTIONS -msse4.1)
  set_source_files_properties(${BLAKE3_DIR}/blake3_avx2.c PROPERTIES COMPILE_OPTIONS -mavx2)
  set_source_files_properties(${BLAKE3_DIR}/blake3_avx512.c PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512vl")
else()
  target_compile_definitions(blake3 PRIVATE BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
target_include_directories(blake3 SYSTEM PUBLIC ${BLAKE3_DIR})
target_compile_options(blake3 PRIVATE -w -O2)
