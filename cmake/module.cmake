# zol_module(NAME DEPS a b ...): a static library zol_NAME from src/NAME/*.cpp.
function(zol_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(zol_${name} STATIC ${srcs})
  target_include_directories(zol_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(zol_${name} PUBLIC ${M_DEPS})
endfunction()

# zol_unit_test(NAME SOURCES... DEPS ... [LABELS ...]): one GoogleTest executable
# registered with CTest, labelled "unit" and LABELS. The label "threaded" marks
# tests whose code runs threads beside the caller: scripts/test runs them under
# ThreadSanitizer, building only the target threaded_tests.
function(zol_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES LABELS unit)
  if(T_LABELS)
    # Tests found at test time carry one label only (a list given to
    # gtest_discover_tests is split into separate properties): the further
    # labels are set by a script CTest runs after the discovery.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
    file(WRITE "${labels_file}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${T_LABELS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
  endif()
  if("threaded" IN_LIST T_LABELS)
    add_dependencies(threaded_tests ${name})
  endif()
endfunction()
