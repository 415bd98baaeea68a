# Build speed on a clean 2-core machine without a compiler cache.
#
# Precompiled headers: the shell's own, and one for every test program (GoogleTest, Boost.JSON and
# the standard headers they share; tests/test_headers.h). Measured with GCC 12 on this code: in the
# libraries a shared header of GoogleTest, Boost.JSON and Asio costs about as much to load as the
# catalog library's files spend parsing their includes (no gain); with optimisation on, the
# header's loss of system-header status for the standard library's inlined code raised
# -Warray-bounds false positives in std::string. The test files compile at -O0, warning-free with
# the header; together they take a quarter to a third off a test batch's compile time (the header
# a seventh of it; at -O1 it saved next to nothing). Asio stays out of it: at -O0 its error
# categories are referenced from every file that includes it, and not every test program links
# the Asio implementation (src/shell/asio_impl.cpp).
#
# Unity builds: every library of the core and every test program compiles in batches of up to 16
# files (UNITY_BUILD per target), so the Boost, GoogleTest and module headers and their inline
# code are parsed and compiled once a batch rather than once a file (against batches of 8, about
# a sixth less processor time for the same files, up to 1.3 GB a unit). A batch is one
# translation unit, so a file compiles alone (SKIP_UNITY_BUILD_INCLUSION, listed in its module's
# CMakeLists.txt) when its file-local names (helpers, constants, fixtures) clash with another
# file's of its target, or when it aliases a core namespace's name (found here). A new file that
# fails to compile only in its batch (a redefinition, an ambiguous call, -Wshadow of a neighbour's
# name) joins its module's list.
#
# -Wsubobject-linkage is off in the batches: GCC holds a type with a member of a file-local type
# against every file that is not the unit's main one, which in a batch is every file. Its cases
# there are coroutine frames (the compiler's own type, holding a lambda or a file-local type) and
# a .cpp's classes of file-local members, none seen by another unit. The case it exists for, a
# header's class holding a type of an anonymous namespace, needs an anonymous namespace in a
# header, which structure.header_linkage (tools/check_header_linkage.cmake) refuses.
#
# Linking: lld when present (scripts/bootstrap installs it); each test program links most of the
# core with its debug information.

set(CMAKE_UNITY_BUILD_BATCH_SIZE 16)

# GCC collects its own heap each time it has doubled past 128 MB (its defaults on any machine of a
# gigabyte or more). A unity batch peaks at 1.2 to 1.4 GB, and those collections, with the cache
# misses they bring, took a fifth of a library batch's compile time and a tenth of a test batch's
# at -O0. Collecting only from 1 GB on, and then once the heap has grown fivefold, leaves most
# batches uncollected: the whole build compiles in a tenth less processor time, and the largest
# unit peaks at 1.7 GB instead of 1.4 GB (four jobs on a 2-core machine of 24 GB).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_C_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=400 --param=ggc-min-heapsize=1048576)
endif()

find_program(ZORVEX_LLD ld.lld)
if(ZORVEX_LLD)
  add_link_options(-fuse-ld=lld)
endif()
# A program records only the shared libraries it calls: the window's GTK and WebKit come with
# every module (through the shell), but a test program that links none of the window's code
# then loads 20 or so libraries at each start instead of about 190, and the suite starts its
# test programs about two thousand times.
add_link_options(-Wl,--as-needed)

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

# Side batches: files that compile alone because they clash with some neighbour of their target
# may still compile with each other. cmake/unity_side_batches.cmake lists such sets, found by
# trial compiles (tools/unity_side_batches.py); a target with any compiles in GROUP mode: its
# other files batch in source order as BATCH mode would put them, each side batch is one more
# unit, and every file of no batch still compiles alone. A listed file that no longer exists, or
# that no longer compiles alone (its SKIP_UNITY_BUILD_INCLUSION was dropped), is left where the
# ordinary batches put it.
function(zorvex_unity_side_batch target)
  get_property(count GLOBAL PROPERTY zorvex_side_batch_count_${target})
  if(NOT count)
    set(count 0)
  endif()
  math(EXPR count "${count} + 1")
  set_property(GLOBAL PROPERTY zorvex_side_batch_count_${target} ${count})
  foreach(file IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR} NORMALIZE)
    string(MD5 id "${target}${file}")
    set_property(GLOBAL PROPERTY zorvex_side_batch_${id} side_${count})
  endforeach()
endfunction()
option(ZORVEX_UNITY_SIDE_BATCHES "Compile the side batches of cmake/unity_side_batches.cmake" ON)
if(ZORVEX_UNITY_SIDE_BATCHES)
  include(${CMAKE_CURRENT_LIST_DIR}/unity_side_batches.cmake)
endif()

function(zorvex_unity_groups target)
  get_property(count GLOBAL PROPERTY zorvex_side_batch_count_${target})
  if(NOT count)
    return()
  endif()
  get_target_property(batch_size ${target} UNITY_BUILD_BATCH_SIZE)
  get_target_property(sources ${target} SOURCES)
  get_target_property(directory ${target} SOURCE_DIR)
  set(batch 0)
  set(in_batch 0)
  foreach(source IN LISTS sources)
    if(source MATCHES "\\$<" OR NOT source MATCHES "\\.(cpp|cc|cxx)$")
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${directory} NORMALIZE OUTPUT_VARIABLE path)
    set(excluded OFF)
    foreach(property HEADER_FILE_ONLY COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
                     INCLUDE_DIRECTORIES UNITY_GROUP)
      get_source_file_property(value ${path} TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(excluded ON)
      endif()
    endforeach()
    if(excluded)
      continue()
    endif()
    get_source_file_property(alone ${path} TARGET_DIRECTORY ${target} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      string(MD5 id "${target}${path}")
      get_property(side GLOBAL PROPERTY zorvex_side_batch_${id})
      if(side)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
                                    SKIP_UNITY_BUILD_INCLUSION OFF UNITY_GROUP ${target}_${side})
      endif()
      continue()
    endif()
    set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES
                                UNITY_GROUP ${target}_${batch})
    math(EXPR in_batch "${in_batch} + 1")
    if(in_batch EQUAL batch_size)
      math(EXPR batch "${batch} + 1")
      set(in_batch 0)
    endif()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD_MODE GROUP)
endfunction()

# Every library of the core builds as unity batches (the SQLite amalgamation is one file already).
function(zorvex_unity_libraries)
  zorvex_targets_in(${PROJECT_SOURCE_DIR}/src targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND target MATCHES "^zorvex_")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      zorvex_keep_aliases_apart(${target})
      zorvex_unity_groups(${target})
    endif()
  endforeach()
endfunction()

# Test programs whose files' namespace aliases hide nothing their neighbours' headers name: their
# aliasing files batch too (tried one by one; a program whose batch then fails leaves this list).
set(ZORVEX_TESTS_BATCHING_ALIASES
  accounts_tests discovery_tests sources_tests source_commands_tests scan_commands_tests)

# The options of a test program's own files, and of the target that owns their shared
# precompiled header (which GCC uses only where the options match).
function(zorvex_test_compile_options target level)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:${level}>)
endfunction()

# The code under test is the libraries' (built -O2); a test file's own code is mostly assertions
# and fixtures, which -O0 compiles in about three quarters of -O1's time (-Og: GCC 12 then reports
# std::stop_source as maybe uninitialized), and with the shared header in about three fifths.
# The catalog and scan tests run about a tenth more processor time at -O0, less than their
# compile saves. The guide tests keep -O1, without the shared header (made at -O0): their test
# code builds guides at the caps, and at -O0 the serial cancel test alone takes 7 s longer.
set(ZORVEX_TESTS_OPTIMISED guide_tests)

# Every test program builds as unity batches, all from one precompiled header of the third-party
# and standard headers they share (tests/test_headers.h).
function(zorvex_unity_test_programs)
  add_library(zorvex_test_headers OBJECT ${PROJECT_SOURCE_DIR}/tests/test_headers.cpp)
  target_link_libraries(zorvex_test_headers PRIVATE zorvex_boost GTest::gmock)
  zorvex_warnings(zorvex_test_headers)
  zorvex_test_compile_options(zorvex_test_headers -O0)
  target_precompile_headers(zorvex_test_headers PRIVATE ${PROJECT_SOURCE_DIR}/tests/test_headers.h)
  zorvex_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
      if(target IN_LIST ZORVEX_TESTS_OPTIMISED)
        zorvex_test_compile_options(${target} -O1)
      else()
        zorvex_test_compile_options(${target} -O0)
        target_precompile_headers(${target} REUSE_FROM zorvex_test_headers)
      endif()
      if(NOT target IN_LIST ZORVEX_TESTS_BATCHING_ALIASES)
        zorvex_keep_aliases_apart(${target})
      endif()
      zorvex_unity_groups(${target})
    endif()
  endforeach()
endfunction()
