# Fails when a header under src/ opens an anonymous namespace. Its types would differ in every
# unit that includes it, and a class of the header holding one breaks the one-definition rule;
# GCC's -Wsubobject-linkage, which would say so, is off in the unity batches
# (cmake/build_speed.cmake). Run: cmake -DSRC=<src dir> -P check_header_linkage.cmake
cmake_minimum_required(VERSION 3.25)
file(GLOB_RECURSE headers RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.hpp)
set(violations 0)
foreach(header IN LISTS headers)
  file(STRINGS ${SRC}/${header} lines REGEX "namespace[ \t]*{")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^[ \t]*//")
      message(SEND_ERROR "${header}: anonymous namespace in a header: ${line}")
      math(EXPR violations "${violations} + 1")
    endif()
  endforeach()
endforeach()
if(violations)
  message(FATAL_ERROR "${violations} anonymous namespaces in headers")
endif()
