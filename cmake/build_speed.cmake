# Build speed on a clean 2-core machine without a compiler cache.
#
# Precompiled headers: none beyond the shell's own. Measured with GCC 12 on this code: a shared
# header of GoogleTest, Boost.JSON and Asio costs about as much to load as the catalog library's
# files spend parsing their includes (no gain), and in the test files it loses the system-header
# status of the standard library's inlined code, so -Warray-bounds false positives in
# std::string fail the -Werror build. The unity batches below share the header parse instead.
#
# Unity builds: every library of the core and every test program compiles in batches of a few
# files (UNITY_BUILD per target), so the Boost, GoogleTest and module headers and their inline
# code are parsed and compiled once a batch rather than once a file. A batch is one translation
# unit, so a file compiles alone (SKIP_UNITY_BUILD_INCLUSION, listed in its module's
# CMakeLists.txt) when its file-local names (helpers, constants, fixtures) clash with another
# file's of its target, when a coroutine of it keeps a file-local type in its frame (GCC's
# -Wsubobject-linkage holds that against any file that is not the main one), or when it aliases a
# core namespace's name (found here). A new file that fails to compile only in its batch (a
# redefinition, an ambiguous call, -Wshadow of a neighbour's name) joins its module's list.
#
# Linking: lld when present (scripts/bootstrap installs it); each test program links most of the
# core with its debug information.

set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)

find_program(ZORVEX_LLD ld.lld)
if(ZORVEX_LLD)
  add_link_options(-fuse-ld=lld)
endif()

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

# Every library of the core builds as unity batches (the SQLite amalgamation is one file already).
function(zorvex_unity_libraries)
  zorvex_targets_in(${PROJECT_SOURCE_DIR}/src targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "STATIC_LIBRARY" AND target MATCHES "^zorvex_")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
      zorvex_keep_aliases_apart(${target})
    endif()
  endforeach()
endfunction()

# Test programs whose files' namespace aliases hide nothing their neighbours' headers name: their
# aliasing files batch too (tried one by one; a program whose batch then fails leaves this list).
set(ZORVEX_TESTS_BATCHING_ALIASES
  accounts_tests discovery_tests sources_tests source_commands_tests scan_commands_tests)

# Every test program builds as unity batches.
function(zorvex_unity_test_programs)
  zorvex_targets_in(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" AND target MATCHES "_tests$")
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
      # The code under test is the libraries' (built -O2); a test file's own code is assertions and
      # fixtures, which -O1 compiles in about four fifths of the time.
      target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
      if(NOT target IN_LIST ZORVEX_TESTS_BATCHING_ALIASES)
        zorvex_keep_aliases_apart(${target})
      endif()
    endif()
  endforeach()
endfunction()
