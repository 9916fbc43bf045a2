# Shared build rules: warnings, one static library per folder, one test binary per library.

set(MARLUNE_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)

# Sanitizer builds (tests/sanitize makes them). g++ 12 misreads Asio's coroutine frame
# allocator and std::expected under the sanitizers' instrumentation, so those two warnings
# would fail an instrumented build that is clean otherwise.
if(MARLUNE_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
elseif(MARLUNE_SANITIZE STREQUAL "thread")
  # Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer neither models nor
  # accepts under -Werror; without them Asio orders its handlers through its mutexes, which
  # the sanitizer sees.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan
    -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  add_link_options(-fsanitize=thread)
elseif(NOT MARLUNE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "MARLUNE_SANITIZE is address, thread or empty, not ${MARLUNE_SANITIZE}")
endif()

# A small object library carrying the precompiled headers that nearly every folder includes.
add_library(marlune_pch INTERFACE)
target_link_libraries(marlune_pch INTERFACE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
target_compile_definitions(marlune_pch INTERFACE ASIO_NO_DEPRECATED ASIO_STANDALONE)

# marlune_add_library(name SOURCES a.cpp ... [DEPS lib ...] [SYSTEM_LIBS ...])
# Defines marlune_<name>; its public headers are reached as "<folder>/<file>.hpp" from src/.
function(marlune_add_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;SYSTEM_LIBS" ${ARGN})
  add_library(marlune_${name} STATIC ${ARG_SOURCES})
  target_include_directories(marlune_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(marlune_${name} PRIVATE ${MARLUNE_WARNINGS})
  set(deps)
  foreach(d IN LISTS ARG_DEPS)
    list(APPEND deps marlune_${d})
  endforeach()
  target_link_libraries(marlune_${name} PUBLIC marlune_pch ${deps} ${ARG_SYSTEM_LIBS})
  target_precompile_headers(marlune_${name} REUSE_FROM marlune_pch_obj)
endfunction()

# marlune_add_test(name SOURCES ... [LIBS lib ...] [LABELS unit ...] [TIMEOUT s])
# One GoogleTest binary; every test case is registered with ctest under the given labels.
function(marlune_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;SYSTEM_LIBS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${MARLUNE_WARNINGS})
  set(libs)
  foreach(l IN LISTS ARG_LIBS)
    list(APPEND libs marlune_${l})
  endforeach()
  target_link_libraries(${name} PRIVATE ${libs} ${ARG_SYSTEM_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${name} REUSE_FROM marlune_pch_obj)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    # Tests log into the build tree, never into the user's own log folder.
    ENVIRONMENT "AMBRION_DIR=${CMAKE_BINARY_DIR}/test-logs"
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  # Each case logs into a folder of its own, test-logs/<case>: cases that read back their own
  # lines would read those of the cases running beside them under ctest -j. The cases are known
  # only once the binary is built, so this runs where ctest reads them; a modification applies
  # after ENVIRONMENT, whose folder stays for a case the discovery leaves out of its list.
  set(log_dirs "${CMAKE_CURRENT_BINARY_DIR}/${name}_log_dirs.cmake")
  file(WRITE "${log_dirs}"
    "foreach(case IN LISTS ${name}_TESTS)\n"
    "  set_tests_properties(\"\${case}\" PROPERTIES ENVIRONMENT_MODIFICATION\n"
    "    \"AMBRION_DIR=set:${CMAKE_BINARY_DIR}/test-logs/\${case}\")\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${log_dirs}")
endfunction()

include(GoogleTest)

add_library(marlune_pch_obj OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
target_compile_options(marlune_pch_obj PRIVATE ${MARLUNE_WARNINGS})
target_link_libraries(marlune_pch_obj PRIVATE marlune_pch)
target_precompile_headers(marlune_pch_obj PRIVATE
  <asio.hpp> <nlohmann/json.hpp> <fmt/format.h>
  <string> <string_view> <vector> <map> <memory> <optional> <expected> <functional>
  <chrono> <mutex> <atomic> <filesystem>)

include(assets)
