# Compiler flags of the fuzzing configuration (LIREX_FUZZ=ON): every object
# carries libFuzzer's coverage instrumentation and AddressSanitizer with
# UndefinedBehaviorSanitizer; only the harnesses link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "LIREX_FUZZ needs clang: configure with "
    "-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
if(LIREX_SANITIZE OR LIREX_TSAN)
  message(FATAL_ERROR "LIREX_FUZZ carries its own sanitizers; drop LIREX_SANITIZE and LIREX_TSAN")
endif()
# -O1 with line tables only: builds in a third of the time of -O2 -g, and a
# report still names file and line of every frame.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -gline-tables-only")
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
  -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# The data bus's publishers and subscribers are not fuzzed here; its
# message code, which the library links, still is built.
set(LIREX_ROS2 OFF)
