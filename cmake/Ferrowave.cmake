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

# ferrowave_fuzzer(NAME SOURCES <files...> LIBS <libs...>): a libFuzzer target, only with FERROWAVE_FUZZ.
function(ferrowave_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT FERROWAVE_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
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
