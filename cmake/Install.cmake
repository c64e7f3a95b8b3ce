# What `cmake --install` puts where, in the usual layout of the prefix (/usr/local by
# default; a package or a service install uses /usr): the program, the web directory of
# the management interface, an example settings file, the service unit, its system user
# and the rotation of the text logs.
include(GNUInstallDirs)

set(POSTVANE_BINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(POSTVANE_CONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/postvane)
set(POSTVANE_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})
# the default of www-dir: the program looks there without a setting
set(POSTVANE_WWWDIR ${CMAKE_INSTALL_DATADIR}/postvane/current/www)
set(POSTVANE_WWWDIR_FULL ${CMAKE_INSTALL_FULL_DATADIR}/postvane/current/www)
# where systemd looks for units and system users of packages under this prefix
set(POSTVANE_SYSTEMDDIR ${CMAKE_INSTALL_PREFIX}/lib/systemd/system CACHE PATH "Where the service unit goes")
set(POSTVANE_SYSUSERSDIR ${CMAKE_INSTALL_PREFIX}/lib/sysusers.d CACHE PATH "Where the system user entry goes")

configure_file(${CMAKE_SOURCE_DIR}/dist/postvane.service.in ${CMAKE_BINARY_DIR}/dist/postvane.service @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/dist/config.txt.example.in ${CMAKE_BINARY_DIR}/dist/config.txt.example @ONLY)

install(TARGETS postvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/www/ DESTINATION ${POSTVANE_WWWDIR})
install(FILES ${CMAKE_BINARY_DIR}/dist/config.txt.example DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/postvane)
install(FILES ${CMAKE_SOURCE_DIR}/dist/postvane.logrotate DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/logrotate.d
        RENAME postvane)
install(FILES ${CMAKE_BINARY_DIR}/dist/postvane.service DESTINATION ${POSTVANE_SYSTEMDDIR})
install(FILES ${CMAKE_SOURCE_DIR}/dist/postvane.sysusers DESTINATION ${POSTVANE_SYSUSERSDIR} RENAME postvane.conf)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
