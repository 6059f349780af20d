# One static library per module folder: every .cpp but the *_test.cpp files. The tests of a
# module link into one test binary named after it, run by CTest.
#   kiv_module(<name> [DEPS targets...] [TEST_DEPS targets...] [TEST_SHARDS n]
#              [LARGE_TESTS gtest-patterns...])
# TEST_SHARDS splits a long binary into n CTest entries (<name>_1 ... <name>_n, gtest's own
# sharding), so that a parallel run keeps every core busy instead of waiting for it alone.
# LARGE_TESTS (gtest names, Suite.Case) are the cases whose inputs are large enough to take
# many minutes under the sanitizers: they leave the module's entries for an entry each,
# <name>_large.<Suite.Case>, labelled "large", which the test script runs from the optimised
# build (and the sanitizer build leaves out with -LE large).
#
# The module list in the top CMakeLists.txt is the layer order: a module may use only modules
# made before it, so a DEPS or TEST_DEPS entry kiv_X must name a module that already exists.
# The closure of what a module may use is recorded for the include check (cmake/layers.cmake),
# which holds the sources to the same order.
function(kiv_module name)
  cmake_parse_arguments(M "" "TEST_SHARDS" "DEPS;TEST_DEPS;LARGE_TESTS" ${ARGN})
  get_property(known GLOBAL PROPERTY KIV_MODULES)
  set(reach "")
  set(test_reach "")
  foreach(kind DEPS TEST_DEPS)
    foreach(dep ${M_${kind}})
      if(NOT dep MATCHES "^kiv_")
        continue()
      endif()
      if(dep STREQUAL "kiv_${name}" OR NOT TARGET ${dep})
        message(FATAL_ERROR "kiv_module(${name}): ${kind} names ${dep}, which is not a module "
                            "listed before ${name}; a module may only use the layers below it")
      endif()
      if(dep IN_LIST known)
        get_property(below GLOBAL PROPERTY KIV_REACH_${dep})
        list(APPEND test_reach ${dep} ${below})
        if(kind STREQUAL "DEPS")
          list(APPEND reach ${dep} ${below})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES reach)
  list(REMOVE_DUPLICATES test_reach)
  set_property(GLOBAL PROPERTY KIV_REACH_kiv_${name} ${reach})
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE ";" "," reach_text "${reach}")
  string(REPLACE ";" "," test_reach_text "${test_reach}")
  set_property(GLOBAL APPEND PROPERTY KIV_LAYER_LINES
               "kiv_${name}|${dir}|${reach_text}|${test_reach_text}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(srcs)
    add_library(kiv_${name} STATIC ${srcs})
    target_include_directories(kiv_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kiv_${name} PUBLIC ${M_DEPS} fmt::fmt Threads::Threads)
  else()
    add_library(kiv_${name} INTERFACE)
    target_include_directories(kiv_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(kiv_${name} INTERFACE ${M_DEPS} fmt::fmt Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY KIV_MODULES kiv_${name})
  if(tests AND KIV_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE kiv_${name} ${M_TEST_DEPS} GTest::gtest_main GTest::gmock)
    target_compile_definitions(${name}_test PRIVATE KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    set(env "KIV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    set(args "")
    if(M_LARGE_TESTS)
      foreach(case ${M_LARGE_TESTS})
        add_test(NAME ${name}_large.${case} COMMAND ${name}_test --gtest_filter=${case})
        set_tests_properties(${name}_large.${case} PROPERTIES ENVIRONMENT "${env}" LABELS large)
      endforeach()
      string(JOIN ":" large ${M_LARGE_TESTS})
      set(args "--gtest_filter=-${large}")
    endif()
    if(M_TEST_SHARDS AND M_TEST_SHARDS GREATER 1)
      foreach(i RANGE 1 ${M_TEST_SHARDS})
        math(EXPR index "${i} - 1")
        add_test(NAME ${name}_${i} COMMAND ${name}_test ${args})
        set_tests_properties(${name}_${i} PROPERTIES ENVIRONMENT
          "${env};GTEST_TOTAL_SHARDS=${M_TEST_SHARDS};GTEST_SHARD_INDEX=${index}")
      endforeach()
    else()
      add_test(NAME ${name} COMMAND ${name}_test ${args})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
    endif()
  endif()
endfunction()

# After the last module: writes the layer manifest (module, folder, what its sources and its
# tests may use) and adds the CTest check that every quoted include of a module's folder names a
# header of the module itself or of a module it may use.
function(kiv_layer_check)
  if(NOT KIV_TESTS)
    return()
  endif()
  get_property(lines GLOBAL PROPERTY KIV_LAYER_LINES)
  string(REPLACE ";" "\n" text "${lines}")
  file(WRITE ${PROJECT_BINARY_DIR}/layers.txt "${text}\n")
  add_test(NAME layers
           COMMAND ${CMAKE_COMMAND} -DSRC=${PROJECT_SOURCE_DIR}/src
                   -DMANIFEST=${PROJECT_BINARY_DIR}/layers.txt -P ${PROJECT_SOURCE_DIR}/cmake/layers.cmake)
  # The check itself: a tree in which a low module includes a higher one must be refused.
  set(bad ${PROJECT_SOURCE_DIR}/tests/fixtures/layers)
  add_test(NAME layers_refuse
           COMMAND ${CMAKE_COMMAND} -DSRC=${bad}/src -DMANIFEST=${bad}/layers.txt
                   -P ${PROJECT_SOURCE_DIR}/cmake/layers.cmake)
  set_tests_properties(layers_refuse PROPERTIES
    PASS_REGULAR_EXPRESSION "low/low.cpp: includes \"high/high.h\" of kiv_high, which kiv_low may not use")
endfunction()
