# libFuzzer targets. The project builds with g++, whose libFuzzer is missing, so fuzz targets are
# compiled apart with Debian's clang (the newest one that reads our C++23 headers) and run by
# CTest for a bounded time over their seed corpus.
find_program(ZORVEX_FUZZ_CXX NAMES clang++-19)
set(ZORVEX_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs under CTest")

# zorvex_fuzz_target(NAME name SOURCES files... DEPENDS files... LIBS flags... SEEDS dirs...)
function(zorvex_fuzz_target)
  cmake_parse_arguments(FUZZ "" "NAME" "SOURCES;DEPENDS;LIBS;SEEDS" ${ARGN})
  if(NOT ZORVEX_FUZZ_CXX)
    message(STATUS "clang++-19 not found: fuzz target ${FUZZ_NAME} not built")
    return()
  endif()
  set(binary ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${FUZZ_NAME})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/fuzz/${FUZZ_NAME}-corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_custom_command(
    OUTPUT ${binary}
    # libstdc++ 12's std::stable_sort calls get_temporary_buffer, which clang 19 reports as
    # deprecated from inside the standard headers.
    COMMAND ${ZORVEX_FUZZ_CXX} -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=all -Wno-deprecated-declarations -I${PROJECT_SOURCE_DIR}/src
            ${FUZZ_SOURCES} ${FUZZ_LIBS}
            -o ${binary}
    DEPENDS ${FUZZ_SOURCES} ${FUZZ_DEPENDS}
    COMMENT "Building fuzz target ${FUZZ_NAME}"
    VERBATIM)
  add_custom_target(${FUZZ_NAME} ALL DEPENDS ${binary})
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
  set_tests_properties(fuzz.${FUZZ_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()
