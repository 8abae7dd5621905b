# zol_module(NAME DEPS a b ...): a static library zol_NAME from src/NAME/*.cpp.
function(zol_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  add_library(zol_${name} STATIC ${srcs})
  target_include_directories(zol_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(zol_${name} PUBLIC ${M_DEPS})
endfunction()

# zol_unit_test(NAME SOURCES... DEPS ...): one GoogleTest executable registered with CTest.
function(zol_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${name}." PROPERTIES LABELS "unit;${T_LABELS}")
endfunction()
