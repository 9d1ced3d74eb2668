# One static library per top-level folder of src/ (a namespace each).
# ra_module(NAME DEPS <targets...>) builds src/NAME/**/*.cpp into ra_NAME;
# DEPS names the modules below it that its code includes, and the outside
# libraries it calls.
set(RA_WARNINGS -Wall -Wextra -Wpedantic)
set(RA_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(RA_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
# clang 14 cannot assemble coroutines built with both the fuzzer's coverage
# and UBSan ("Cannot represent a difference across sections"): the agent
# server, made of coroutines, is fuzzed under ASan alone.
set(RA_FUZZ_COROUTINE_FLAGS -fsanitize=fuzzer-no-link,address -fno-omit-frame-pointer)

function(ra_target_defaults target)
  target_compile_options(${target} PRIVATE ${RA_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(RA_SANITIZE)
    target_compile_options(${target} PRIVATE ${RA_SANITIZER_FLAGS})
    target_link_options(${target} PUBLIC ${RA_SANITIZER_FLAGS})
  endif()
  if(RA_FUZZ AND target STREQUAL "ra_mcp_server")
    target_compile_options(${target} PRIVATE ${RA_FUZZ_COROUTINE_FLAGS})
  elseif(RA_FUZZ)
    target_compile_options(${target} PRIVATE ${RA_FUZZ_FLAGS})
  endif()
  if(RA_FUZZ)
    target_link_options(${target} PUBLIC ${RA_SANITIZER_FLAGS})
    # Boost 1.74 looks for clang's coroutines only with libc++.
    target_compile_definitions(${target} PUBLIC BOOST_ASIO_HAS_CO_AWAIT BOOST_ASIO_HAS_STD_COROUTINE)
  endif()
endfunction()

function(ra_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(pattern IN LISTS ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()
  if(NOT sources)
    return()  # a folder prepared for code that has not landed yet
  endif()
  add_library(ra_${name} STATIC ${sources})
  ra_target_defaults(ra_${name})
  target_link_libraries(ra_${name} PUBLIC ${ARG_DEPS})
endfunction()

# ra_executable(NAME sources...): an executable on the top module, ra_app,
# which brings every module below it through the modules' own DEPS (the
# layers never link upwards, so no link group is needed).
function(ra_executable name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE ra_app)
  ra_target_defaults(${name})
endfunction()
