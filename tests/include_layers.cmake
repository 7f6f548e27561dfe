# Reads the #include lines of src/ and tests/ and fails on any that points to
# a higher floor, or sideways between indexing, search and summaries (what
# two of them share belongs on a lower floor). Floors, bottom to top:
#   core (and tests/support) < platform < embedding < indexing, search, summaries < app < main
# Run by CTest: cmake -DQZ_SOURCE_DIR=<root> -P include_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(floors core platform embedding indexing search summaries app main support)
set(rank_core 0)
set(rank_support 0)
set(rank_platform 1)
set(rank_embedding 2)
set(rank_indexing 3)
set(rank_search 3)
set(rank_summaries 3)
set(rank_app 4)
set(rank_main 5)

set(violations "")
file(GLOB src_folders LIST_DIRECTORIES true RELATIVE ${QZ_SOURCE_DIR}/src ${QZ_SOURCE_DIR}/src/*)
foreach(folder ${src_folders})
  if(IS_DIRECTORY ${QZ_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST floors)
    string(APPEND violations "\n  src/${folder} stands on no floor: give it one in tests/include_layers.cmake")
  endif()
endforeach()

file(GLOB_RECURSE files RELATIVE ${QZ_SOURCE_DIR}
  ${QZ_SOURCE_DIR}/src/*.h ${QZ_SOURCE_DIR}/src/*.cpp ${QZ_SOURCE_DIR}/tests/*.h ${QZ_SOURCE_DIR}/tests/*.cpp)
foreach(file ${files})
  # src/<floor>/... or tests/<floor>/...
  string(REGEX MATCH "^(src|tests)/([^/]+)/" match ${file})
  set(floor ${CMAKE_MATCH_2})
  if(NOT match OR NOT floor IN_LIST floors)
    continue()
  endif()
  file(STRINGS ${QZ_SOURCE_DIR}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^/\"]+/")
  foreach(line ${includes})
    string(REGEX MATCH "\"([^/\"]+)/" target ${line})
    set(target ${CMAKE_MATCH_1})
    if(NOT target IN_LIST floors OR target STREQUAL floor)
      continue()
    endif()
    if(rank_${target} GREATER rank_${floor})
      string(APPEND violations "\n  ${file}: ${line} (${target} stands above ${floor})")
    elseif(rank_${target} EQUAL rank_${floor} AND NOT target STREQUAL "support" AND NOT floor STREQUAL "support")
      string(APPEND violations "\n  ${file}: ${line} (${target} and ${floor} share a floor)")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "includes that do not point down:${violations}")
endif()
list(LENGTH files count)
message(STATUS "${count} files: every include points to its own floor or a lower one")
