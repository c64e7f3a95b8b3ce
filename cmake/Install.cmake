# What `cmake --install` puts where, in the usual layout of the prefix (/usr/local by
# default; a package or a service install uses /usr): the program (stripped), the web
# directory of the management interface, an example settings file, the service unit, its
# system user and the rotation of the text logs.
#
# The folders are worked out when the install runs, from the prefix it installs to (the
# configured one, or `cmake --install --prefix`), as GNUInstallDirs' full folders do: the
# settings and the log rotation go to /etc for the prefix /usr (and /), to /etc/opt/...
# for a prefix under /opt, to PREFIX/etc for any other prefix. A folder given absolute
# (-DCMAKE_INSTALL_SYSCONFDIR=/etc) is taken as given.
include(GNUInstallDirs)

# where systemd looks for units and system users of packages; empty: under the prefix
set(POSTVANE_UNIT_DIR "" CACHE PATH "Where the service unit goes (empty: PREFIX/lib/systemd/system)")
set(POSTVANE_SYSUSERS_DIR "" CACHE PATH "Where the system user entry goes (empty: PREFIX/lib/sysusers.d)")

# the program without its debugging symbols unless the install is asked to keep them
# (cmake --install with -DCMAKE_INSTALL_DO_STRIP=0); this comes first, so that the
# program's own install step below sees it
install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
install(TARGETS postvane RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/www/ DESTINATION ${CMAKE_INSTALL_DATADIR}/postvane/current/www)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/NEWS DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

# the files that name folders, made for the prefix of this install
install(CODE "
set(postvane_prefix \"\${CMAKE_INSTALL_PREFIX}\")
function(postvane_full folder result)
  if(IS_ABSOLUTE \"\${folder}\")
    set(\${result} \"\${folder}\" PARENT_SCOPE)
  else()
    set(\${result} \"\${postvane_prefix}/\${folder}\" PARENT_SCOPE)
  endif()
endfunction()
set(postvane_sysconf [[${CMAKE_INSTALL_SYSCONFDIR}]])
if(NOT IS_ABSOLUTE \"\${postvane_sysconf}\")
  if(postvane_prefix STREQUAL \"/usr\" OR postvane_prefix STREQUAL \"/\")
    set(postvane_sysconf \"/\${postvane_sysconf}\")
  elseif(postvane_prefix MATCHES \"^/opt/\")
    set(postvane_sysconf \"/\${postvane_sysconf}\${postvane_prefix}\")
  else()
    set(postvane_sysconf \"\${postvane_prefix}/\${postvane_sysconf}\")
  endif()
endif()
postvane_full([[${CMAKE_INSTALL_SBINDIR}]] POSTVANE_BINDIR)
postvane_full([[${CMAKE_INSTALL_DOCDIR}]] POSTVANE_DOCDIR)
postvane_full([[${CMAKE_INSTALL_DATADIR}/postvane/current/www]] POSTVANE_WWWDIR_FULL)
set(POSTVANE_CONFDIR \"\${postvane_sysconf}/postvane\")
set(postvane_systemd [[${POSTVANE_UNIT_DIR}]])
if(postvane_systemd STREQUAL \"\")
  set(postvane_systemd \"\${postvane_prefix}/lib/systemd/system\")
endif()
set(postvane_sysusers [[${POSTVANE_SYSUSERS_DIR}]])
if(postvane_sysusers STREQUAL \"\")
  set(postvane_sysusers \"\${postvane_prefix}/lib/sysusers.d\")
endif()
set(postvane_made [[${CMAKE_BINARY_DIR}/dist/installed]])
configure_file([[${CMAKE_SOURCE_DIR}/dist/postvane.service.in]] \"\${postvane_made}/postvane.service\" @ONLY)
configure_file([[${CMAKE_SOURCE_DIR}/dist/config.txt.example.in]] \"\${postvane_made}/config.txt.example\" @ONLY)
file(INSTALL \"\${postvane_made}/config.txt.example\" DESTINATION \"\${POSTVANE_CONFDIR}\")
file(INSTALL [[${CMAKE_SOURCE_DIR}/dist/postvane.logrotate]] DESTINATION \"\${postvane_sysconf}/logrotate.d\"
     RENAME postvane)
file(INSTALL \"\${postvane_made}/postvane.service\" DESTINATION \"\${postvane_systemd}\")
file(INSTALL [[${CMAKE_SOURCE_DIR}/dist/postvane.sysusers]] DESTINATION \"\${postvane_sysusers}\"
     RENAME postvane.conf)
")
