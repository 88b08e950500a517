# Installation beyond the two programs, and the Debian package.
#
# - velder, with the omblen library under it, its headers and a CMake package
#   (find_package(velder) gives velder::velder) for worker services;
# - the systemd unit, the logrotate rules, the example service script;
# - the man pages (TARVO_MAN_PAGES, generated from packaging/man and docs/operating.md);
# - CPack settings for three Debian packages, one per install component:
#   tarvo-ex-api (component daemon: the daemon, the PostgreSQL driver module
#   in /usr/lib/<triplet>/tarvo-ex-api, its unit, logrotate rules, man page and the
#   maintainer scripts of packaging/debian: service account, work
#   path, log folder), tarvo-admin (component admin: the tool and its own
#   copy of the driver module in /usr/lib/<triplet>/tarvo-admin) and libvelder-dev
#   (component dev: headers, static archives, CMake package, velder.pc).
#
# scripts/package configures build-pkg with the /usr prefix and runs cpack -G DEB.
# Included from the top-level CMakeLists.txt after the targets exist.

include(CMakePackageConfigHelpers)

option(TARVO_MAN_PAGES "Generate and install the man pages of tarvo-ex-api and tarvo-admin (needs python3)" OFF)

set(_pkg_src "${PROJECT_SOURCE_DIR}/packaging")
set(_pkg_bin "${PROJECT_BINARY_DIR}/packaging")

# ---- velder for worker services -------------------------------------------------

set(TARVO_CMAKE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/velder")

# velder's own install(TARGETS velder EXPORT velderTargets) sits beside the target;
# omblen joins the same export set because velder links it publicly.
install(TARGETS omblen tarvo_worker EXPORT velderTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT dev)
# The headers keep their folders (include/omblen/log/logger.hpp); the web layer is
# not part of velder's interface, nor is win32.hpp, which only the Windows forms
# of the platform seams include.
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src/omblen/"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/omblen" COMPONENT dev
  FILES_MATCHING PATTERN "*.hpp"
  PATTERN "web" EXCLUDE
  PATTERN "win32.hpp" EXCLUDE)

install(EXPORT velderTargets
  NAMESPACE velder::
  DESTINATION "${TARVO_CMAKE_PACKAGE_DIR}" COMPONENT dev
  FILE velderTargets.cmake)

configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/velderConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/cmake/velderConfig.cmake"
  INSTALL_DESTINATION "${TARVO_CMAKE_PACKAGE_DIR}")
# 0.x: a new minor version may change the interface.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/cmake/velderConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/cmake/velderConfig.cmake" "${PROJECT_BINARY_DIR}/cmake/velderConfigVersion.cmake"
  DESTINATION "${TARVO_CMAKE_PACKAGE_DIR}" COMPONENT dev)

# ---- system integration ------------------------------------------------------------

# The unit names the installed daemon; the source file is written for /usr.
file(READ "${_pkg_src}/systemd/tarvo-ex-api.service" _unit)
string(REPLACE "/usr/bin/tarvo-ex-api" "${CMAKE_INSTALL_FULL_BINDIR}/tarvo-ex-api" _unit "${_unit}")
file(CONFIGURE OUTPUT "${_pkg_bin}/systemd/tarvo-ex-api.service" CONTENT "${_unit}" @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pkg_src}/systemd/tarvo-ex-api.service")
# lib/systemd/system under the prefix: /usr/lib/systemd/system in the package.
install(FILES "${_pkg_bin}/systemd/tarvo-ex-api.service" DESTINATION "lib/systemd/system" COMPONENT daemon)

install(FILES "${_pkg_src}/logrotate/tarvo" DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d"
  COMPONENT daemon)
install(FILES "${_pkg_src}/logrotate/tarvo-hourly.conf" DESTINATION "lib/systemd/system/logrotate.timer.d"
  COMPONENT daemon)
install(FILES "${_pkg_src}/default/tarvo-ex-api" DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default"
  COMPONENT daemon)
# rsyslog listens on loopback for the daemon's syslog copies (a conffile).
install(FILES "${_pkg_src}/rsyslog/30-tarvo-ex-api.conf" DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/rsyslog.d"
  COMPONENT daemon)

# One completion file serves both programs; bash-completion loads it by the
# name of the command being completed, so each package installs it under its own.
install(FILES "${_pkg_src}/bash-completion/tarvo" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  RENAME tarvo-ex-api COMPONENT daemon)
install(FILES "${_pkg_src}/bash-completion/tarvo" DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  RENAME tarvo-admin COMPONENT admin)

install(PROGRAMS "${_pkg_src}/examples/service.sh" DESTINATION "${CMAKE_INSTALL_DATADIR}/tarvo/examples"
  COMPONENT daemon)

# ---- Debian documentation: copyright and changelog ------------------------------

# Component and Debian package name, side by side.
set(TARVO_DEB_COMPONENTS daemon tarvo-ex-api admin tarvo-admin dev libvelder-dev)

# The packages' version, TARVO_UPSTREAM_VERSION-TARVO_DEBIAN_RELEASE, is the
# changelog's top entry, read before project() in the top-level CMakeLists.txt.
find_program(TARVO_GZIP gzip REQUIRED)
add_custom_command(OUTPUT "${_pkg_bin}/debian/changelog.Debian.gz"
  COMMAND "${TARVO_GZIP}" -9nc "${_pkg_src}/debian/changelog" > "${_pkg_bin}/debian/changelog.Debian.gz"
  DEPENDS "${_pkg_src}/debian/changelog"
  COMMENT "changelog.Debian.gz")
add_custom_target(tarvo_debian_changelog ALL DEPENDS "${_pkg_bin}/debian/changelog.Debian.gz")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pkg_src}/debian/changelog")

# Debian ships programs, shared objects and static archives without debugging
# data and without the .comment and .note sections, as dh_strip does; install
# --strip strips only the symbols of the programs and the driver module. Runs after the subdirectories' rules (CMP0082).
file(CONFIGURE OUTPUT "${_pkg_bin}/strip.cmake" CONTENT [[
if(CMAKE_INSTALL_DO_STRIP)
  file(GLOB _programs "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_BINDIR@/*"
    "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/tarvo-*/*.so")
  foreach(_p IN LISTS _programs)
    execute_process(COMMAND "@CMAKE_STRIP@" --remove-section=.comment --remove-section=.note "${_p}"
      COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(GLOB _archives "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/*.a")
  foreach(_a IN LISTS _archives)
    execute_process(COMMAND "@CMAKE_STRIP@" --strip-debug --enable-deterministic-archives
      --remove-section=.comment --remove-section=.note "${_a}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
endif()
]] @ONLY)

set(_deb_components "${TARVO_DEB_COMPONENTS}")
while(_deb_components)
  list(POP_FRONT _deb_components _component _package)
  install(FILES "${_pkg_src}/debian/copyright" "${_pkg_bin}/debian/changelog.Debian.gz"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${_package}" COMPONENT ${_component})
  # Packaged outside Debian's archive: no ITP bug for the first entry to
  # close (lintian warns initial-upload-closes-no-bugs without this).
  file(CONFIGURE OUTPUT "${_pkg_bin}/debian/${_package}.lintian-overrides"
    CONTENT "${_package}: initial-upload-closes-no-bugs\n")
  install(FILES "${_pkg_bin}/debian/${_package}.lintian-overrides"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides" RENAME ${_package} COMPONENT ${_component})
  install(SCRIPT "${_pkg_bin}/strip.cmake" COMPONENT ${_component})
endwhile()
install(FILES "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/docs/operating.md"
  "${PROJECT_SOURCE_DIR}/docs/api.md" "${PROJECT_SOURCE_DIR}/docs/openapi.yaml"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/tarvo-ex-api" COMPONENT daemon)
install(FILES "${_pkg_src}/examples/config.ini" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/tarvo-ex-api/examples"
  COMPONENT daemon)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/docs/examples" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/libvelder-dev"
  COMPONENT dev)
install(FILES "${PROJECT_SOURCE_DIR}/docs/worker-guide.md" DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/libvelder-dev"
  COMPONENT dev)

# ---- man pages ----------------------------------------------------------------------

if(TARVO_MAN_PAGES)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(_man_pages "")
  # The daemon's page is in section 8 (system administration), the tool's in 1.
  foreach(_page tarvo-ex-api.8 tarvo-admin.1)
    set(_md "${_pkg_src}/man/${_page}.md")
    set(_roff "${_pkg_bin}/man/${_page}")
    add_custom_command(OUTPUT "${_roff}.gz"
      COMMAND "${Python3_EXECUTABLE}" "${_pkg_src}/man/md2man" "${_md}"
              --doc "${PROJECT_SOURCE_DIR}/docs/operating.md"
              --version "${PROJECT_VERSION}"
              --program "tarvo-ex-api=$<TARGET_FILE:tarvo-ex-api>"
              --program "tarvo-admin=$<TARGET_FILE:tarvo-admin>"
              -o "${_roff}"
      COMMAND "${TARVO_GZIP}" -9nf "${_roff}"
      DEPENDS "${_md}" "${_pkg_src}/man/md2man" "${PROJECT_SOURCE_DIR}/docs/operating.md" tarvo-ex-api tarvo-admin
      COMMENT "Man page ${_page}"
      VERBATIM)
    list(APPEND _man_pages "${_roff}.gz")
  endforeach()
  add_custom_target(tarvo_man_pages ALL DEPENDS ${_man_pages})
  install(FILES "${_pkg_bin}/man/tarvo-ex-api.8.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man8" COMPONENT daemon)
  install(FILES "${_pkg_bin}/man/tarvo-admin.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT admin)
endif()

# ---- the Debian package ---------------------------------------------------------

# /etc files are the operator's to edit: dpkg keeps their changes on upgrade.
file(CONFIGURE OUTPUT "${_pkg_bin}/debian/conffiles"
  CONTENT "${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/tarvo\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/tarvo-ex-api\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/rsyslog.d/30-tarvo-ex-api.conf\n")
foreach(_script postinst prerm postrm)
  # CPack takes the scripts' modes as they are; give them the executable bit.
  file(COPY "${_pkg_src}/debian/${_script}" DESTINATION "${_pkg_bin}/debian"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_pkg_src}/debian/${_script}")
endforeach()

set(TARVO_PACKAGE_CONTACT "tarvo maintainers <maintainers@tarvo.example.org>" CACHE STRING
  "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarvo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TARVO_PACKAGE_CONTACT}")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL daemon admin dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARVO_DEBIAN_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE tarvo)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME tarvo-ex-api)
set(CPACK_DEBIAN_DAEMON_PACKAGE_SECTION net)
set(CPACK_COMPONENT_DAEMON_DESCRIPTION "executor API of the tarvo job-execution agent
tarvo-ex-api is an HTTPS service with client certificates that takes job
requests in, keeps each job as a JSON record in a store, puts it on a work
queue for the agent's worker service, and reports the agent's status and logs.
The package holds the daemon, its systemd unit, logrotate rules and man page,
and makes the service account, the work path and the log folder.")
# Run-time libraries come from dpkg-shlibdeps; adduser makes the service account.
set(CPACK_DEBIAN_DAEMON_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DAEMON_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_DAEMON_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_DAEMON_PACKAGE_SUGGESTS "tarvo-admin")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
  "${_pkg_bin}/debian/postinst;${_pkg_bin}/debian/prerm;${_pkg_bin}/debian/postrm;${_pkg_bin}/debian/conffiles")

set(CPACK_DEBIAN_ADMIN_PACKAGE_NAME tarvo-admin)
set(CPACK_DEBIAN_ADMIN_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_ADMIN_DESCRIPTION "operator's tool for the tarvo agent's queues and stores
tarvo-admin inspects and repairs the work queues, workflow stores, delay
queues and job records of the tarvo agent, through the same configuration
and backends as the daemon tarvo-ex-api.")
set(CPACK_DEBIAN_ADMIN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ADMIN_PACKAGE_SUGGESTS "tarvo-ex-api")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libvelder-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "data-source library of the tarvo agent, for worker services
velder gives a worker service of the tarvo agent the work queues, workflow
stores and job specifications that the daemon tarvo-ex-api writes, with the
same on-disk and database layouts. The package holds the headers, the static
archives, the CMake package (find_package(velder)) and velder.pc.")
# The archives are static: a worker links what they were built with.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "nlohmann-json3-dev, libfmt-dev, libyaml-cpp-dev, uuid-dev, libacl1-dev")
set(CPACK_DEBIAN_DEV_PACKAGE_SUGGESTS "cmake, pkg-config, libpqxx-dev, libpq-dev")
include(CPack)
