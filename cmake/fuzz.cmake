# Fuzz targets. Every target builds in the normal build as a replay program
# (tests/fuzz/replay_main.cpp) that runs its corpus, tests/fuzz/corpus/<name>,
# under ctest with the build's sanitizers. Configured with clang and
# -DCORVEL_LIBFUZZER=ON, each also gets a libFuzzer program <name>_fuzzer for
# long runs (scripts/fuzz, `make fuzz`).
if(CORVEL_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVEL_LIBFUZZER needs clang (CXX=clang++)")
  endif()
  # Coverage feedback from everything the targets link, not only their own
  # sources.
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
endif()

# corvel_fuzz_target(name SOURCES ... [DEPS ...] [MUTATIONS n] [REPLAY_ONLY]):
# SOURCES hold the target's LLVMFuzzerTestOneInput; DEPS are libraries it
# links. Targets meant for the libFuzzer build list the code under test as
# SOURCES when its library needs more than clang 14 gives (the rest of the
# tree uses <expected>); REPLAY_ONLY targets cannot, and get only the replay
# program. MUTATIONS runs that many changed copies of each input in ctest.
function(corvel_fuzz_target name)
  cmake_parse_arguments(F "REPLAY_ONLY" "MUTATIONS" "SOURCES;DEPS" ${ARGN})
  if(NOT F_MUTATIONS)
    set(F_MUTATIONS 0)
  endif()
  set(corpus ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name})
  if(NOT IS_DIRECTORY ${corpus})
    message(FATAL_ERROR "fuzz target ${name}: no corpus folder ${corpus}")
  endif()
  add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_replay PRIVATE ${F_DEPS})
  add_test(NAME fuzz_${name} COMMAND ${name}_replay -prefixes -mutations=${F_MUTATIONS} ${corpus})
  if(CORVEL_LIBFUZZER AND NOT F_REPLAY_ONLY)
    add_executable(${name}_fuzzer ${F_SOURCES})
    target_include_directories(${name}_fuzzer PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name}_fuzzer PRIVATE ${F_DEPS})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name}_fuzzer)
  endif()
endfunction()
