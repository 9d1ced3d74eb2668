# Writes what the program must export for the window's library, from the
# library's dynamic symbols: OUT.list (a dynamic list: every C++ name the
# library takes from elsewhere, or defines weakly, so inline functions'
# statics and typeinfo are the program's one copy) and OUT.rsp (linker
# options that pull the library's undefined C++ names into the program).
# C names come from the system's libraries; one of the program's own
# (SQLCipher's) would bind WebKit's SQLite to it, so it is refused.
execute_process(COMMAND nm -D --format=posix ${LIBRARY} OUTPUT_VARIABLE table RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm cannot read ${LIBRARY}")
endif()
string(REPLACE "\n" ";" rows "${table}")
set(list "{\n")
set(rsp "")
foreach(row IN LISTS rows)
  if(NOT row MATCHES "^([^ ]+) ([A-Za-z])( |$)")
    continue()
  endif()
  set(name "${CMAKE_MATCH_1}")
  set(kind "${CMAKE_MATCH_2}")
  if(name MATCHES "^sqlite3")
    message(FATAL_ERROR "the window's library calls ${name} directly: it must go through the db module")
  endif()
  if(NOT name MATCHES "^_Z")
    continue()
  endif()
  string(REGEX REPLACE "@.*" "" name "${name}")
  if(kind STREQUAL "U")
    string(APPEND list "  ${name};\n")
    string(APPEND rsp "-u ${name}\n")
  elseif(kind MATCHES "^[WVu]$")
    string(APPEND list "  ${name};\n")
  endif()
endforeach()
string(APPEND list "};\n")
file(WRITE ${OUT}.list.new "${list}")
file(WRITE ${OUT}.rsp.new "${rsp}")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.list.new ${OUT}.list)
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.rsp.new ${OUT}.rsp)
