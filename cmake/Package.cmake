# The Debian package, made by `cmake --build --preset linux --target package`:
# the programs in /usr/lib/tarvik (one directory that every account can
# traverse, since the command starter and the translator run under the users'
# accounts), the tools on the path, the PAM service, the system root and the
# unit of the system process. See docs/packaging.md.
set(NT_PACKAGE_DIR lib/${PROJECT_NAME})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Every program of the system this tree builds: those still to come join the
# package once their targets exist.
set(NT_PACKAGE_PROGRAMS "")
# The layer's command interpreter (cmd) sits beside the translator that starts it.
foreach(_program vtermd ttylinkd jobrund sesslaunch conbridge cmd ntsysd ntsession sc reg eventvwr)
  if(TARGET ${_program})
    install(TARGETS ${_program} RUNTIME DESTINATION ${NT_PACKAGE_DIR})
    list(APPEND NT_PACKAGE_PROGRAMS ${_program})
  endif()
endforeach()

# On the path: the short names where no Debian package claims them; sc is
# the spreadsheet calculator's, so the service tool is ntsc there. The
# interpreter is also where the translator starts it, the system directory.
set(_links bin/reg:reg bin/eventvwr:eventvwr bin/ntsc:sc sbin/ntsysd:ntsysd)
if(TARGET cmd)
  list(APPEND _links /var/lib/ntroot/system32/cmd:cmd)
endif()
set(_link_dir ${CMAKE_BINARY_DIR}/package-links)
foreach(_link ${_links})
  string(REPLACE ":" ";" _pair ${_link})
  list(GET _pair 0 _name)
  list(GET _pair 1 _program)
  get_filename_component(_dir ${_name} DIRECTORY)
  if(IS_ABSOLUTE ${_dir})
    set(_installed_dir ${_dir})
  else()
    set(_installed_dir ${CPACK_PACKAGING_INSTALL_PREFIX}/${_dir})
  endif()
  file(RELATIVE_PATH _target ${_installed_dir} ${CPACK_PACKAGING_INSTALL_PREFIX}/${NT_PACKAGE_DIR}/${_program})
  file(MAKE_DIRECTORY ${_link_dir}/${_dir})
  file(CREATE_LINK ${_target} ${_link_dir}/${_name} SYMBOLIC)
  install(FILES ${_link_dir}/${_name} DESTINATION ${_dir})
endforeach()

install(FILES ${PROJECT_SOURCE_DIR}/platform/sysproc/ntlayer.pam DESTINATION /etc/pam.d RENAME ntlayer)
install(FILES ${PROJECT_SOURCE_DIR}/platform/sysproc/ntsysd.service DESTINATION /lib/systemd/system)
install(DIRECTORY DESTINATION /var/lib/ntroot)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/${PROJECT_NAME})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION share/doc/${PROJECT_NAME}/docs)
# The TLS front's example, for stunnel4: installed, never enabled.
install(FILES ${PROJECT_SOURCE_DIR}/daemon/tls-front/stunnel-tarvik.conf DESTINATION share/doc/${PROJECT_NAME}/examples)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarvik Software maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote command prompt and remote commands over telnet, rlogin and rexec")
set(CPACK_PACKAGE_DESCRIPTION "The telnet server vtermd (and, where built, the rlogin and rexec servers) \
with the command starter and the command translator, on the NT platform layer's system process \
ntsysd (registry, event log, Service Control Manager), which a systemd unit runs.")
set(CPACK_DEBIAN_FILE_NAME ${PROJECT_NAME}_${PROJECT_VERSION}_${_arch}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# The libraries it links (libpam, libsqlite3, libvterm, the C and C++
# runtimes), as dpkg-shlibdeps finds them; the PAM service includes the
# common-auth and common-account stacks.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libpam-runtime")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/cmake/package/postinst ${PROJECT_SOURCE_DIR}/cmake/package/prerm
    ${PROJECT_SOURCE_DIR}/cmake/package/postrm ${PROJECT_SOURCE_DIR}/cmake/package/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(NT_PACKAGE_FILE ${CMAKE_BINARY_DIR}/${CPACK_DEBIAN_FILE_NAME})
include(CPack)
