# Small helpers shared by every folder's CMakeLists.

# ferrowave_library(NAME SOURCES <files...> [PUBLIC_LIBS <libs...>] [PRIVATE_LIBS <libs...>])
# A static library whose headers are included as "<folder>/<header>" from the repo root.
function(ferrowave_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS} PRIVATE ${A_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# ferrowave_gtest(NAME SOURCES <files...> LIBS <libs...> [TIMEOUT s] [LABEL l] [RUN_SERIAL]
#                 [RESOURCE_LOCK name])
# One label and one lock at most: the discovered tests' properties are passed on as a flat
# list, in which a second value would be read as a property name.
# One GoogleTest executable; its tests are discovered at test time so that building never runs them.
function(ferrowave_gtest name)
  cmake_parse_arguments(A "RUN_SERIAL" "TIMEOUT;LABEL;RESOURCE_LOCK" "SOURCES;LIBS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} ferrowave_testsupport GTest::gmock GTest::gtest_main)
  # Nothing a test starts may open a browser.
  set(props TIMEOUT ${A_TIMEOUT} ENVIRONMENT VRN_BUILD8_ACCEPTANCE=1)
  if(A_LABEL)
    list(APPEND props LABELS ${A_LABEL})
  endif()
  if(A_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${A_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES ${props})
endfunction()

# ferrowave_fuzzer(NAME SOURCES <files...> LIBS <libs...>): one fuzz target, built two ways.
# With FERROWAVE_FUZZ (clang): the libFuzzer program NAME that scripts/fuzz.sh runs. Otherwise:
# NAME_replay, the same sources over fuzz/ReplayMain.cpp, and the test FuzzReplay.NAME, which
# passes every file of fuzz/seeds/NAME and fuzz/regressions/NAME through the target once, so that
# the suite fails when a target no longer builds or an input that is kept crashes it.
function(ferrowave_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY FERROWAVE_FUZZ_TARGETS ${name})
  set(seeds ${PROJECT_SOURCE_DIR}/fuzz/seeds/${name})
  set(regressions ${PROJECT_SOURCE_DIR}/fuzz/regressions/${name})
  if(NOT IS_DIRECTORY ${seeds})
    message(FATAL_ERROR "The fuzz target ${name} has no seeds: add a few inputs in ${seeds}")
  endif()
  if(FERROWAVE_FUZZ)
    add_executable(${name} ${A_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
    target_link_libraries(${name} PRIVATE ${A_LIBS})
  elseif(FERROWAVE_TESTS)
    add_executable(${name}_replay ${A_SOURCES} ${PROJECT_SOURCE_DIR}/fuzz/ReplayMain.cpp)
    target_link_libraries(${name}_replay PRIVATE ${A_LIBS})
    add_test(NAME FuzzReplay.${name} COMMAND ${name}_replay ${seeds} ${regressions})
    set_tests_properties(FuzzReplay.${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

# ferrowave_check_fuzz_targets(): after every ferrowave_fuzzer() call. The targets defined, the
# table of scripts/fuzz.sh and the folders under fuzz/seeds and fuzz/regressions must name the
# same targets, so that a target added in one place and forgotten in another stops the build.
function(ferrowave_check_fuzz_targets)
  get_property(defined GLOBAL PROPERTY FERROWAVE_FUZZ_TARGETS)
  set(script ${PROJECT_SOURCE_DIR}/scripts/fuzz.sh)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${script})
  file(STRINGS ${script} rows REGEX "^[ \t]+[A-Za-z0-9_]+\\)[ \t]+max_len=")
  set(tabled "")
  foreach(row ${rows})
    string(REGEX REPLACE "^[ \t]+([A-Za-z0-9_]+)\\).*" "\\1" target "${row}")
    list(APPEND tabled ${target})
  endforeach()
  foreach(target ${defined})
    if(NOT target IN_LIST tabled)
      message(FATAL_ERROR "The fuzz target ${target} has no row in the table of ${script}")
    endif()
  endforeach()
  foreach(target ${tabled})
    if(NOT target IN_LIST defined)
      message(FATAL_ERROR "The table of ${script} names ${target}, which no ferrowave_fuzzer() defines")
    endif()
  endforeach()
  foreach(kind seeds regressions)
    file(GLOB folders LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/fuzz/${kind}/*)
    foreach(folder ${folders})
      get_filename_component(target ${folder} NAME)
      if(IS_DIRECTORY ${folder} AND NOT target IN_LIST defined)
        message(FATAL_ERROR "${folder} belongs to no fuzz target")
      endif()
    endforeach()
  endforeach()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists of its own ("support" first,
# since the others link it).
function(ferrowave_add_child_folders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  list(REMOVE_ITEM children support)
  list(PREPEND children support)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# ferrowave_installed_path(VAR <path below the prefix> <doc>): a build setting naming an installed
# file, derived from the install prefix. A value derived from an earlier prefix follows a new
# one; a value given by hand stays as given.
function(ferrowave_installed_path var relative doc)
  set(derived "${CMAKE_INSTALL_PREFIX}/${relative}")
  if(NOT DEFINED CACHE{_${var}_DERIVED} AND "$CACHE{${var}}" STREQUAL "${derived}")
    set(_${var}_DERIVED "${derived}" CACHE INTERNAL "")
  endif()
  if("$CACHE{${var}}" STREQUAL "" OR "$CACHE{${var}}" STREQUAL "$CACHE{_${var}_DERIVED}")
    set(${var} "${derived}" CACHE FILEPATH "${doc}" FORCE)
    set(_${var}_DERIVED "${derived}" CACHE INTERNAL "")
  endif()
endfunction()
