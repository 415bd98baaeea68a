# Real public test data (JSONTestSuite, the URL tests, playlists, guides) lives beside the
# repository in shared/data, not in it. Found in the nearest ancestor directory that holds
# shared/data/SOURCES.md, or given as -DZORVEX_SHARED_DATA=...; tests that need it say so and
# skip when it is absent.
set(ZORVEX_SHARED_DATA "" CACHE PATH "Directory of the shared test data (shared/data)")
if(NOT ZORVEX_SHARED_DATA)
  set(zorvex_dir ${PROJECT_SOURCE_DIR})
  while(TRUE)
    get_filename_component(zorvex_parent ${zorvex_dir} DIRECTORY)
    if(EXISTS ${zorvex_parent}/shared/data/SOURCES.md)
      set(ZORVEX_SHARED_DATA ${zorvex_parent}/shared/data CACHE PATH "" FORCE)
      break()
    endif()
    if(zorvex_parent STREQUAL zorvex_dir)
      break()
    endif()
    set(zorvex_dir ${zorvex_parent})
  endwhile()
endif()
if(NOT ZORVEX_SHARED_DATA)
  message(WARNING "shared/data not found beside the repository: the tests over real data will skip")
endif()
