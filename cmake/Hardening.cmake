# Debian's hardening for every program the tree builds: the compiler and linker flags that
# dpkg-buildflags gives for the "hardening=+all" feature set (stack protector, _FORTIFY_SOURCE,
# format checks, read-only relocations and immediate binding, position-independent code). This
# is the one place that sets them; the libFuzzer build goes without, since the sanitizers do that
# work there and _FORTIFY_SOURCE would hide reads from them.
#
# Only the hardening flags are taken: the optimisation and debug flags stay those of
# CMAKE_BUILD_TYPE, and the path mapping dpkg-buildflags adds for reproducible package builds
# is left out, so debuggers still find the sources of a development build.
option(FERROWAVE_HARDENING "Build with the hardening flags of dpkg-buildflags (hardening=+all)" ON)

if(FERROWAVE_HARDENING AND NOT FERROWAVE_FUZZ)
  find_program(FERROWAVE_DPKG_BUILDFLAGS dpkg-buildflags)
  if(NOT FERROWAVE_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "dpkg-buildflags (Debian's dpkg-dev) is needed for the hardening flags; "
                        "install dpkg-dev, or configure with -DFERROWAVE_HARDENING=OFF for a development build")
  endif()
  set(FERROWAVE_HARDENING_COMPILE_FLAGS "")
  set(FERROWAVE_HARDENING_LINK_FLAGS "")
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${FERROWAVE_DPKG_BUILDFLAGS} --get ${kind}
      OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    foreach(flag ${flags})
      # The build type's own choices, and the reproducible-build path mapping, are not hardening.
      if(flag MATCHES "^-(g[0-9a-z]*|O[0-9sgz]?|ffile-prefix-map=.*|fdebug-prefix-map=.*|Wdate-time)$")
        continue()
      endif()
      if(kind STREQUAL "LDFLAGS")
        list(APPEND FERROWAVE_HARDENING_LINK_FLAGS ${flag})
      else()
        list(APPEND FERROWAVE_HARDENING_COMPILE_FLAGS ${flag})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES FERROWAVE_HARDENING_COMPILE_FLAGS)
  # _FORTIFY_SOURCE works only with optimisation; a Debug build would warn in every file.
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    list(FILTER FERROWAVE_HARDENING_COMPILE_FLAGS EXCLUDE REGEX "^-D_FORTIFY_SOURCE")
  endif()
  add_compile_options(${FERROWAVE_HARDENING_COMPILE_FLAGS})
  add_link_options(${FERROWAVE_HARDENING_LINK_FLAGS})
  # Position-independent executables, which dpkg-buildflags leaves to the compiler's default.
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  message(STATUS "Hardening: ${FERROWAVE_HARDENING_COMPILE_FLAGS} ${FERROWAVE_HARDENING_LINK_FLAGS}")
endif()
