# Installation and the Debian package. Everything lands below CMAKE_INSTALL_PREFIX; the programs
# find their resources in ../share/ferrowave beside bin/, and the paths the programs name of each
# other (FERROWAVE_APP_EXECUTABLE, FERROWAVE_HELPER_EXECUTABLE, FERROWAVE_REGISTER_PROGRAM, set in
# the top CMakeLists.txt) follow the prefix. Build the package with -DCMAKE_INSTALL_PREFIX=/usr:
# systemd, polkit and the desktop read their files below /usr and /etc, not below /usr/local.
include(GNUInstallDirs)

set(_fw_generated ${CMAKE_BINARY_DIR}/packaging)

# The programs.
if(TARGET Ferrowave)
  install(TARGETS Ferrowave RUNTIME DESTINATION bin)
endif()
if(TARGET vrn-tessaly-mac)
  install(TARGETS vrn-tessaly-mac RUNTIME DESTINATION bin)
endif()
# The helper installs itself (helper/CMakeLists.txt) at FERROWAVE_HELPER_EXECUTABLE's place.

# The resources as the build tree holds them: the vendor table, the demo environment and any
# folder of resources/ (such as the relay page).
install(DIRECTORY ${FERROWAVE_RESOURCE_DIR}/ DESTINATION share/ferrowave USE_SOURCE_PERMISSIONS)

# systemd units: every file of packaging/systemd, configured (".in") or as it is. The agent
# runs in each user's session, so its units are user units; every other unit is a system unit.
set(FERROWAVE_USER_UNIT_PATTERNS "^ferrowave-tessaly-" CACHE STRING
    "Regular expressions: unit names that are systemd user units rather than system units")
if(NOT DEFINED FERROWAVE_AGENT_EXECUTABLE)
  set(FERROWAVE_AGENT_EXECUTABLE "${CMAKE_INSTALL_PREFIX}/bin/vrn-tessaly-mac")
endif()
file(GLOB _fw_unit_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/systemd/*)
set(FERROWAVE_SYSTEM_UNIT_NAMES "")
set(FERROWAVE_USER_UNIT_NAMES "")
foreach(source ${_fw_unit_sources})
  get_filename_component(unit ${source} NAME)
  string(REGEX REPLACE "\\.in$" "" unit "${unit}")
  if(source MATCHES "\\.in$")
    configure_file(${source} ${CMAKE_BINARY_DIR}/systemd/${unit} @ONLY)
  else()
    configure_file(${source} ${CMAKE_BINARY_DIR}/systemd/${unit} COPYONLY)
  endif()
  set(kind system)
  foreach(pattern ${FERROWAVE_USER_UNIT_PATTERNS})
    if(unit MATCHES "${pattern}")
      set(kind user)
    endif()
  endforeach()
  install(FILES ${CMAKE_BINARY_DIR}/systemd/${unit} DESTINATION lib/systemd/${kind})
  if(kind STREQUAL "user")
    string(APPEND FERROWAVE_USER_UNIT_NAMES " ${unit}")
  else()
    string(APPEND FERROWAVE_SYSTEM_UNIT_NAMES " ${unit}")
  endif()
endforeach()
string(STRIP "${FERROWAVE_SYSTEM_UNIT_NAMES}" FERROWAVE_SYSTEM_UNIT_NAMES)
string(STRIP "${FERROWAVE_USER_UNIT_NAMES}" FERROWAVE_USER_UNIT_NAMES)

# The desktop entry, and its autostart form: Ferrowave sits in the tray from login on.
set(FERROWAVE_DESKTOP_EXTRA "")
configure_file(${PROJECT_SOURCE_DIR}/packaging/desktop/com.quillfen.Ferrowave.desktop.in
               ${_fw_generated}/applications/com.quillfen.Ferrowave.desktop @ONLY)
set(FERROWAVE_DESKTOP_EXTRA "X-GNOME-Autostart-enabled=true")
configure_file(${PROJECT_SOURCE_DIR}/packaging/desktop/com.quillfen.Ferrowave.desktop.in
               ${_fw_generated}/autostart/com.quillfen.Ferrowave.desktop @ONLY)
install(FILES ${_fw_generated}/applications/com.quillfen.Ferrowave.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# Below the prefix like everything else, except that the /usr prefix has its configuration in
# /etc, where the desktop looks for autostart entries.
if(CMAKE_INSTALL_FULL_SYSCONFDIR STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}")
  set(_fw_autostart_dir ${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart)
else()
  set(_fw_autostart_dir ${CMAKE_INSTALL_FULL_SYSCONFDIR}/xdg/autostart)
endif()
install(FILES ${_fw_generated}/autostart/com.quillfen.Ferrowave.desktop DESTINATION ${_fw_autostart_dir})

# Registering the helper: a program that enables its socket unit and nothing else, and the
# polkit action under which pkexec runs it with an administrator's approval.
set(FERROWAVE_HELPER_SOCKET_UNIT ferrowave-capture-helper.socket)
set(FERROWAVE_HELPER_SERVICE_UNIT ferrowave-capture-helper.service)
configure_file(${PROJECT_SOURCE_DIR}/packaging/polkit/ferrowave-register-helper.in
               ${_fw_generated}/ferrowave-register-helper @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/polkit/com.quillfen.ferrowave.policy.in
               ${_fw_generated}/com.quillfen.ferrowave.policy @ONLY)
install(PROGRAMS ${_fw_generated}/ferrowave-register-helper DESTINATION libexec/ferrowave)
install(FILES ${_fw_generated}/com.quillfen.ferrowave.policy DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)

# The Debian package. Its dependencies are the packages of the shared libraries the programs
# link, as dpkg-shlibdeps finds them, and the system tools the programs run.
# The helper's state folder (its crash marker), which systemd makes and a purge removes.
set(FERROWAVE_STATE_DIRECTORY /var/lib/ferrowave)
# The loop over running user managers, written once and put into each script that needs it.
set(_fw_user_managers ${PROJECT_SOURCE_DIR}/packaging/debian/user-managers.sh)
file(READ ${_fw_user_managers} FERROWAVE_USER_MANAGERS)
string(STRIP "${FERROWAVE_USER_MANAGERS}" FERROWAVE_USER_MANAGERS)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_fw_user_managers})
foreach(script prerm postinst postrm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in ${_fw_generated}/debian/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrowave)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Not a Debian-native package: its changelog is changelog.Debian.gz.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop companion of the Ferrowave Wi-Fi planning web application")
set(CPACK_PACKAGE_DESCRIPTION
    "Serves Wi-Fi scans and measurements to the Ferrowave web application on 127.0.0.1, records
Wi-Fi in monitor mode through a small privileged helper started by systemd, and runs the sensor
agent on a timer.")
set(FERROWAVE_PACKAGE_CONTACT "Ferrowave maintainers <packaging@ferrowave.invalid>" CACHE STRING
    "Maintainer of the Debian package (name <address>)")
set(CPACK_PACKAGE_CONTACT "${FERROWAVE_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# systemd starts the helper from its socket and the agent from its timer; ip and ping take the
# measurements; adduser makes the helper's group. Recommended: ssh pairs a WLAN Pi by itself,
# xdg-open opens links, a Secret Service provider keeps the WLAN Pi's token, pkexec asks for the
# helper's registration, and NetworkManager keeps the kernel's scan list fresh.
# ICU is loaded by the sensor agent only when it redacts or cuts a text (so dpkg-shlibdeps does not
# see it in the agent), and the package must bring it all the same. The application links it
# (sensor and measurement), so where the package holds the application dpkg-shlibdeps names it
# already, with its version, and naming it here as well would list it twice.
string(REGEX MATCH "^[0-9]+" _fw_icu_major "${ICU_icu-uc_VERSION}")
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, iproute2, iputils-ping, systemd")
if(NOT TARGET Ferrowave)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libicu${_fw_icu_major}")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "network-manager, pkexec, openssh-client, xdg-utils, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${_fw_generated}/debian/prerm ${_fw_generated}/debian/postinst ${_fw_generated}/debian/postrm)
# Files below /etc are the administrator's: dpkg keeps their changes (an autostart entry made
# Hidden=true, say) on upgrade.
set(_fw_conffiles "")
foreach(file ${_fw_autostart_dir}/com.quillfen.Ferrowave.desktop)
  if(file MATCHES "^/etc/")
    string(APPEND _fw_conffiles "${file}\n")
  endif()
endforeach()
if(_fw_conffiles)
  file(WRITE ${_fw_generated}/debian/conffiles "${_fw_conffiles}")
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_fw_generated}/debian/conffiles)
endif()

# The copyright file and the Debian changelog, compressed as Debian wants it (no time stamp),
# where Debian looks for a package's whatever its prefix.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${_fw_generated}/doc/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${_fw_generated}/doc/changelog.Debian @ONLY)
execute_process(COMMAND gzip -9nf ${_fw_generated}/doc/changelog.Debian RESULT_VARIABLE _fw_gzip_failed)
if(_fw_gzip_failed)
  message(FATAL_ERROR "gzip could not compress the Debian changelog")
endif()
install(FILES ${_fw_generated}/doc/copyright ${_fw_generated}/doc/changelog.Debian.gz
        DESTINATION /usr/share/doc/ferrowave)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
