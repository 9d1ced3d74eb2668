# The SQLCipher amalgamation as the program compiles it: the pinned file
# with the log writer's frame loop handing its frames to wal_frames.c and
# the OpenSSL provider's page crypto served by page_crypto.c (see there),
# written into the build tree. Each edit names the text it must
# find exactly once, so a new amalgamation that moved them stops the build
# here instead of compiling something else.
function(ra_sqlcipher_edit text_var anchor replacement)
  string(FIND "${${text_var}}" "${anchor}" first)
  string(FIND "${${text_var}}" "${anchor}" again REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL again)
    message(FATAL_ERROR "SQLCipher amalgamation: \"${anchor}\" is not there exactly once")
  endif()
  string(REPLACE "${anchor}" "${replacement}" edited "${${text_var}}")
  set(${text_var} "${edited}" PARENT_SCOPE)
endfunction()

function(ra_sqlcipher_source input output)
  file(READ ${input} text)
  ra_sqlcipher_edit(text "static int walWriteOneFrame("
    "static int raWalQueueFrame(WalWriter*, PgHdr*, int, sqlite3_int64);\nstatic int raWalFlushFrames(WalWriter*);\nstatic void raWalDropFrames(void);\n\nstatic int walWriteOneFrame(")
  ra_sqlcipher_edit(text "  /* Write all frames into the log file exactly once */\n"
    "  /* Write all frames into the log file exactly once */\n  raWalDropFrames();\n")
  ra_sqlcipher_edit(text "    rc = walWriteOneFrame(&w, p, nDbSize, iOffset);\n"
    "    rc = raWalQueueFrame(&w, p, nDbSize, iOffset);\n")
  ra_sqlcipher_edit(text "  /* Recalculate checksums within the wal file if required. */\n"
    "  rc = raWalFlushFrames(&w);\n  if( rc ) return rc;\n\n  /* Recalculate checksums within the wal file if required. */\n")
  ra_sqlcipher_edit(text "static int sqlcipher_openssl_random (void *ctx, void *buffer, int length) {"
    "static int raOpensslRandom(void*, void*, int);\nstatic int raOpensslHmac(void*, int, unsigned char*, int, unsigned char*, int, unsigned char*, int, unsigned char*);\nstatic int raOpensslCipher(void*, int, unsigned char*, int, unsigned char*, unsigned char*, int, unsigned char*);\n\nstatic int sqlcipher_openssl_random (void *ctx, void *buffer, int length) {")
  ra_sqlcipher_edit(text "  p->random = sqlcipher_openssl_random;\n" "  p->random = raOpensslRandom;\n")
  ra_sqlcipher_edit(text "  p->hmac = sqlcipher_openssl_hmac;\n" "  p->hmac = raOpensslHmac;\n")
  ra_sqlcipher_edit(text "  p->cipher = sqlcipher_openssl_cipher;\n" "  p->cipher = raOpensslCipher;\n")
  string(APPEND text "\n#include \"wal_frames.c\"\n#include \"page_crypto.c\"\n")
  file(WRITE ${output}.new "${text}")
  configure_file(${output}.new ${output} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input} ${CMAKE_CURRENT_FUNCTION_LIST_FILE})
endfunction()
