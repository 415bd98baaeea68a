# Build speed on a clean 2-core machine without a compiler cache.
#
# Precompiled headers: GoogleTest reaches every test file, Boost.JSON most of them, Asio those
# that await on the runtime, and each costs seconds a file to parse. They are compiled once, into
# two headers (with Asio or without), that every test program reuses (zorvex_reuse_precompiled_
# headers, called once every target exists; reuse needs the same flags, which zorvex_warnings and
# zorvex_boost give). The libraries use none: with GCC, loading a header of this size costs about
# what parsing their own includes does (measured on the catalog's files), and only the unity
# batches of the tests share one load among several files. The shell keeps its own for Beast.
#
# Unity builds: a module's tests compile in batches of a few files (CMAKE_UNITY_BUILD is set per
# test program), so GoogleTest's and the module's headers and their inline code are compiled once
# a batch rather than once a file. A batch is one translation unit: a test file whose file-local
# names (helpers, constants, fixtures) another test file of its module also uses compiles alone
# (SKIP_UNITY_BUILD_INCLUSION, listed in the module's CMakeLists.txt), and so does one that
# aliases a core namespace's name (found here). A new test file that fails to compile only in its
# batch (a redefinition, or -Wshadow of a neighbour's name) joins its module's list.
#
# Linking: lld when present (scripts/bootstrap installs it); each test program links most of the
# core with its debug information.

set(zorvex_pch_headers
  <algorithm> <array> <atomic> <charconv> <chrono> <cstddef> <cstdint> <expected> <filesystem>
  <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <set> <span> <stop_token>
  <string> <string_view> <thread> <unordered_map> <unordered_set> <utility> <variant> <vector>
  <boost/json.hpp>)
set(zorvex_pch_asio_headers
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp> <boost/asio/write.hpp>)

set(zorvex_pch_anchor ${CMAKE_BINARY_DIR}/zorvex_pch_anchor.cpp)
file(WRITE ${zorvex_pch_anchor} "// The precompiled headers' own translation unit.\n")

# The two headers: with Asio or without. Asio's headers define its error categories' initialisers
# in every file that sees them, which only programs that link the shell (where Asio is compiled,
# shell/asio_impl.cpp) can resolve.
foreach(kind IN ITEMS test_pch test_asio_pch)
  add_library(zorvex_${kind} OBJECT ${zorvex_pch_anchor})
  target_link_libraries(zorvex_${kind} PRIVATE zorvex_boost GTest::gtest)
  set(headers ${zorvex_pch_headers} <gtest/gtest.h>)
  if(kind MATCHES "asio")
    list(APPEND headers ${zorvex_pch_asio_headers})
  endif()
  target_precompile_headers(zorvex_${kind} PRIVATE ${headers})
  zorvex_warnings(zorvex_${kind})
endforeach()

set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

find_program(ZORVEX_LLD ld.lld)
if(ZORVEX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Whether `target` compiles against `wanted`: a direct or transitive usage requirement.
function(zorvex_uses target wanted out)
  set(seen)
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL wanted)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    get_target_property(aliased ${current} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(current STREQUAL target)
      get_target_property(direct ${current} LINK_LIBRARIES)
      list(APPEND interface ${direct})
    endif()
    foreach(item IN LISTS interface)
      # Private links of static libraries appear as $<LINK_ONLY:...>: no compile requirement.
      if(item AND NOT item MATCHES "NOTFOUND$" AND NOT item MATCHES "^\\$<LINK_ONLY:")
        list(APPEND pending ${item})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

function(zorvex_targets_in directory out)
  get_directory_property(targets DIRECTORY ${directory} BUILDSYSTEM_TARGETS)
  get_directory_property(children DIRECTORY ${directory} SUBDIRECTORIES)
  foreach(child IN LISTS children)
    zorvex_targets_in(${child} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A test file that names a namespace alias after one of the core's namespaces (`json`, `testing`,
# `schema`) would hide that namespace from the headers the next files of its batch include: it
# compiles alone.
function(zorvex_keep_aliases_apart target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(directory ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} OUTPUT_VARIABLE path)
    if(NOT path MATCHES "\\.cpp$" OR NOT EXISTS ${path})
      continue()
    endif()
    file(STRINGS ${path} aliases REGEX "^[ \t]*namespace[ \t]+(json|testing|schema)[ \t]*=")
    if(aliases)
      set_source_files_properties(${path} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Every test program reuses a precompiled header and builds as unity batches.
function(zorvex_reuse_precompiled_headers)
  zorvex_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" OR NOT target MATCHES "_tests$")
      continue()
    endif()
    zorvex_uses(${target} GTest::gtest gtest)
    zorvex_uses(${target} zorvex_boost boost)
    if(NOT gtest OR NOT boost)
      continue()
    endif()
    zorvex_uses(${target} zorvex_shell shell)
    if(shell)
      target_precompile_headers(${target} REUSE_FROM zorvex_test_asio_pch)
    else()
      target_precompile_headers(${target} REUSE_FROM zorvex_test_pch)
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
    zorvex_keep_aliases_apart(${target})
  endforeach()
endfunction()
