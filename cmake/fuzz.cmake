# libFuzzer targets. The project builds with g++, whose libFuzzer is missing, so fuzz targets are
# compiled apart with Debian's clang (the newest one that reads our C++23 headers) and run by
# CTest for a bounded time over their seed corpus.
find_program(ZORVEX_FUZZ_CXX NAMES clang++-19)
set(ZORVEX_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs under CTest")

# Every fuzz object compiles with the same flags, so a source that several targets fuzz (the JSON
# reader, the URL layer, the XML events) compiles once for all of them, one object per source in
# parallel, through the compiler cache like the rest of the build. Line tables are enough for the
# sanitizers' reports. The Boost definitions are the ones the core build gets from Boost's CMake
# files (they select DLL import and auto-linking, which mean nothing on this platform).
# libstdc++ 12's std::stable_sort calls get_temporary_buffer, which clang 19 reports as deprecated
# from inside the standard headers.
set(ZORVEX_FUZZ_SANITIZE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
set(zorvex_fuzz_definitions
  -DBOOST_JSON_DYN_LINK -DBOOST_JSON_NO_LIB -DBOOST_URL_DYN_LINK -DBOOST_URL_NO_LIB)
set(ZORVEX_FUZZ_COMPILE_FLAGS
  -std=c++2b -O1 -gline-tables-only ${ZORVEX_FUZZ_SANITIZE} -Wno-deprecated-declarations
  ${zorvex_fuzz_definitions} -I${PROJECT_SOURCE_DIR}/src)
set(zorvex_fuzz_launcher)
if(CCACHE_PROGRAM)
  set(zorvex_fuzz_launcher ${CCACHE_PROGRAM})
endif()

# The objects compiled with the shared flags alone read the standard and Boost.JSON headers from
# one precompiled header made with those flags (a quarter of such an object's compile time).
# Objects with `extra` flags parse them as before: their definitions could differ from the header's.
# The header is precompiled without the cache: clang records the absolute paths of the files it
# read and refuses the header elsewhere, while the cache, which hashes paths relative to the
# clone, would hand one clone's header to another.
set(zorvex_fuzz_pch ${PROJECT_BINARY_DIR}/fuzz-objects/fuzz_headers.pch)
if(ZORVEX_FUZZ_CXX)
  add_custom_command(
    OUTPUT ${zorvex_fuzz_pch}
    COMMAND ${ZORVEX_FUZZ_CXX} ${ZORVEX_FUZZ_COMPILE_FLAGS}
            -fpch-instantiate-templates -MD -MF ${zorvex_fuzz_pch}.d
            -x c++-header ${PROJECT_SOURCE_DIR}/tests/fuzz_headers.h -o ${zorvex_fuzz_pch}
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz_headers.h
    DEPFILE ${zorvex_fuzz_pch}.d
    COMMENT "Precompiling the fuzz objects' headers"
    VERBATIM)
  add_custom_target(zorvex_fuzz_headers DEPENDS ${zorvex_fuzz_pch})
endif()

# The object of one fuzz source compiled with the shared flags plus `extra` (compile flags a
# target's LIBS name beyond them): made once, by the first target that needs it; later targets
# depend on that one.
function(zorvex_fuzz_object target source extra out)
  cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
  set(subdir shared)
  if(extra)
    string(MD5 key "${extra}")
    string(SUBSTRING ${key} 0 8 subdir)
  endif()
  set(object ${PROJECT_BINARY_DIR}/fuzz-objects/${subdir}/${relative}.o)
  string(MD5 id ${object})
  get_property(owner GLOBAL PROPERTY zorvex_fuzz_object_${id})
  if(owner)
    if(NOT owner STREQUAL target)
      add_dependencies(${target} ${owner})
    endif()
  else()
    set_property(GLOBAL PROPERTY zorvex_fuzz_object_${id} ${target})
    cmake_path(RELATIVE_PATH object BASE_DIRECTORY ${PROJECT_BINARY_DIR} OUTPUT_VARIABLE shown)
    set(headers)
    set(header_file)
    if(NOT extra)
      set(headers -include-pch ${zorvex_fuzz_pch})
      set(header_file ${zorvex_fuzz_pch})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${zorvex_fuzz_launcher} ${ZORVEX_FUZZ_CXX} ${ZORVEX_FUZZ_COMPILE_FLAGS} ${extra}
              ${headers} -MD -MF ${object}.d -c ${source} -o ${object}
      DEPENDS ${source} ${header_file}
      DEPFILE ${object}.d
      COMMENT "Building fuzz object ${shown}"
      VERBATIM)
  endif()
  set(${out} ${object} PARENT_SCOPE)
endfunction()

# zorvex_fuzz_target(NAME name SOURCES files... DEPENDS files... LIBS flags... SEEDS dirs...)
# LIBS holds what the link needs (libraries, -l flags); compile flags in it (-D, -I, -isystem)
# go to the target's objects.
function(zorvex_fuzz_target)
  cmake_parse_arguments(FUZZ "" "NAME" "SOURCES;DEPENDS;LIBS;SEEDS" ${ARGN})
  if(NOT ZORVEX_FUZZ_CXX)
    message(STATUS "clang++-19 not found: fuzz target ${FUZZ_NAME} not built")
    return()
  endif()
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${FUZZ_NAME})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${FUZZ_NAME}-corpus)
  file(MAKE_DIRECTORY ${corpus})

  set(extra)
  set(link)
  set(include_next OFF)
  foreach(item IN LISTS FUZZ_LIBS)
    if(include_next)
      list(APPEND extra ${include_pair} ${item})
      set(include_next OFF)
    elseif(item STREQUAL "-isystem" OR item STREQUAL "-I")
      set(include_pair ${item})
      set(include_next ON)
    elseif(item MATCHES "^-[DI]")
      if(NOT item IN_LIST ZORVEX_FUZZ_COMPILE_FLAGS)
        list(APPEND extra ${item})
      endif()
    else()
      list(APPEND link ${item})
    endif()
  endforeach()

  add_custom_target(${FUZZ_NAME} ALL DEPENDS ${binary})
  add_dependencies(${FUZZ_NAME} zorvex_fuzz_headers)
  set(objects)
  foreach(source IN LISTS FUZZ_SOURCES)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    zorvex_fuzz_object(${FUZZ_NAME} ${source} "${extra}" object)
    list(APPEND objects ${object})
  endforeach()
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${ZORVEX_FUZZ_CXX} ${ZORVEX_FUZZ_SANITIZE} ${objects} ${link} -o ${binary}
    DEPENDS ${objects} ${FUZZ_DEPENDS}
    COMMENT "Linking fuzz target ${FUZZ_NAME}"
    VERBATIM)
  # The first directory is the working corpus libFuzzer writes to; the seeds are only read.
  set(seeds)
  foreach(seed ${FUZZ_SEEDS})
    if(IS_DIRECTORY ${seed})
      list(APPEND seeds ${seed})
    endif()
  endforeach()
  add_test(NAME fuzz.${FUZZ_NAME}
           COMMAND ${binary} -max_total_time=${ZORVEX_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
                   -print_final_stats=1 ${corpus} ${seeds})
  set_tests_properties(fuzz.${FUZZ_NAME} PROPERTIES LABELS fuzz TIMEOUT 300 RESOURCE_GROUPS cores:2)
endfunction()
