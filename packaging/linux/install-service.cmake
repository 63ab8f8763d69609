# Runs when the project is installed (cmake --install, or CPack staging the package), once the
# prefix is known: the unit names the installed program and the defaults file by their full paths.
#
# Set by the install rule that includes this file: QELVA_SOURCE_DIR (this directory),
# QELVA_BINARY_DIR (where the unit is written before it is installed), QELVA_SBINDIR (the
# program's directory, relative to the prefix unless absolute).
#
# Under the system's own prefix /usr (what the package installs under) the unit goes to
# /lib/systemd/system, where Debian 12's packages put theirs, and the defaults file to /etc/default.
# Under any other prefix both stay inside it: <prefix>/lib/systemd/system (systemd also reads
# /usr/local/lib/systemd/system) and <prefix>/etc/default.

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(unit_dir "/lib/systemd/system")
  set(defaults_dir "/etc/default")
else()
  set(unit_dir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
  set(defaults_dir "${CMAKE_INSTALL_PREFIX}/etc/default")
endif()
if(IS_ABSOLUTE "${QELVA_SBINDIR}")
  set(QELVA_AGENT_PROGRAM "${QELVA_SBINDIR}/qelva-agent")
else()
  set(QELVA_AGENT_PROGRAM "${CMAKE_INSTALL_PREFIX}/${QELVA_SBINDIR}/qelva-agent")
endif()
set(QELVA_DEFAULTS_FILE "${defaults_dir}/qelva-agent")

configure_file("${QELVA_SOURCE_DIR}/qelva-agent.service.in" "${QELVA_BINARY_DIR}/qelva-agent.service" @ONLY)
# file(INSTALL) puts DESTDIR in front and records each file in install_manifest.txt.
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${QELVA_BINARY_DIR}/qelva-agent.service")
file(INSTALL DESTINATION "${defaults_dir}" TYPE FILE RENAME qelva-agent
  FILES "${QELVA_SOURCE_DIR}/qelva-agent.default")
