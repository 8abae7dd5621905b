# The fuzzing build: every object instrumented for libFuzzer's coverage and
# checked by AddressSanitizer and UndefinedBehaviorSanitizer; the targets in
# fuzz/ add libFuzzer's driver when they link.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZOL_FUZZ needs clang (configure with CC=clang-16 CXX=clang++-16)")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  # libstdc++ 12 offers std::expected only to compilers with conditionally
  # trivial special members, which clang has from version 16 on.
  message(FATAL_ERROR "ZOL_FUZZ needs clang 16 or later for std::expected (Debian 12: clang-16)")
endif()
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # Clang 16 to 18 implement what libstdc++'s <expected> needs but still
  # announce the older concepts level, which hides std::expected.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-builtin-macro-redefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-Wno-macro-redefined>)
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer
                    # Deliberate in the code (every symbol is looked up, then checked once).
                    -Wno-bitwise-instead-of-logical)
add_link_options(-fsanitize=address,undefined)
