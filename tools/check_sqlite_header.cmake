# Fails when a source file outside src/database includes SQLite's C API header: the areas reach
# SQLite only through the engine's connection, statements and hooks, so a change of how the engine
# opens, interrupts or maps failures stays in one module.
# Run: cmake -DROOT=<repository> -P check_sqlite_header.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE sources RELATIVE ${ROOT}
     ${ROOT}/src/*.h ${ROOT}/src/*.hpp ${ROOT}/src/*.cpp ${ROOT}/src/*.cc ${ROOT}/src/*.c
     ${ROOT}/bench/*.h ${ROOT}/bench/*.cpp ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
set(violations 0)
foreach(source IN LISTS sources)
  if(source MATCHES "^src/database/")
    continue()
  endif()
  file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*/)?sqlite3\\.h[>\"]")
  foreach(include IN LISTS includes)
    message(SEND_ERROR "${source}: ${include}; only src/database may include SQLite's header")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "${violations} include(s) of sqlite3.h outside src/database")
endif()
message(STATUS "only src/database includes sqlite3.h")
