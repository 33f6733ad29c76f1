# Installation layout and the Debian package.
#
#   cmake --install build --prefix /usr/local   # binaries, unit, doc; /etc/vellumgate/vellumgate.env
#   (cd build && cpack)                          # build/vellumgate_<version>_<arch>.deb
#
# The environment file goes to an absolute path (VELLUMGATE_CONFDIR): systemd
# reads it from there whatever the prefix. The unit's ExecStart is written at
# install time from the prefix actually used, so the package's unit names
# /usr/bin/vellumgate and a /usr/local install's unit names /usr/local/bin.

include(GNUInstallDirs)

set(VELLUMGATE_CONFDIR "/etc/vellumgate" CACHE PATH
  "Absolute directory of the installed environment file")
set(VELLUMGATE_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
  "systemd system unit directory, relative to the install prefix")
set(VELLUMGATE_SYSUSERSDIR "lib/sysusers.d" CACHE STRING
  "sysusers.d directory, relative to the install prefix")

set(_vg_pkg_src ${PROJECT_SOURCE_DIR}/packaging)
set(_vg_pkg_bin ${PROJECT_BINARY_DIR}/packaging)

install(TARGETS vellumgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The reference signer is built by tools/signer when that folder is present.
if(TARGET vellumgate-signer)
  install(TARGETS vellumgate-signer RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

# The unit is configured when it is installed: only then is the final prefix
# known (cpack installs with its own prefix into a staging DESTDIR).
install(CODE "
  set(VELLUMGATE_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(VELLUMGATE_CONFDIR \"${VELLUMGATE_CONFDIR}\")
  set(VELLUMGATE_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DOCDIR}\")
  configure_file(\"${_vg_pkg_src}/vellumgate.service\"
                 \"${_vg_pkg_bin}/vellumgate.service\" @ONLY)
")
install(FILES ${_vg_pkg_bin}/vellumgate.service ${_vg_pkg_src}/vellumgate.socket
  DESTINATION ${VELLUMGATE_SYSTEMD_UNITDIR})
install(FILES ${_vg_pkg_src}/vellumgate.sysusers
  DESTINATION ${VELLUMGATE_SYSUSERSDIR} RENAME vellumgate.conf)

# The environment file may hold signer tokens and the metrics password:
# readable by root only (systemd reads it before dropping privileges).
install(FILES ${_vg_pkg_src}/vellumgate.env
  DESTINATION ${VELLUMGATE_CONFDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)

install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

# ---------------------------------------------------------------------------
# Debian package

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "vellumgate")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "vellumgate")
set(CPACK_PACKAGE_CONTACT "vellumgate maintainers <maintainers@vellumgate.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "TLS-terminating reverse proxy with SNI routing and remote handshake signing")
set(CPACK_PACKAGE_DESCRIPTION
  "vellumgate routes TLS connections by server name. It terminates TLS 1.2/1.3
locally or passes connections through untouched, and delegates the handshake
signature to a remote signer over UDP, so it never holds private keys.
Configuration is through environment variables; a systemd unit and an
example environment file are included.")
set(CPACK_STRIP_FILES TRUE)

# Staged install with DESTDIR: the environment file's absolute destination
# lands in the package instead of the build machine's /etc, and the install
# scripts see the package's own prefix.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Runtime dependencies come from the linked libraries (dpkg-shlibdeps):
# libssl3, libfmt9, libstdc++6, libgcc-s1, libc6.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd, prometheus")

configure_file(${_vg_pkg_src}/debian/conffiles.in ${_vg_pkg_bin}/debian/conffiles @ONLY)
configure_file(${_vg_pkg_src}/debian/postinst ${_vg_pkg_bin}/debian/postinst COPYONLY)
configure_file(${_vg_pkg_src}/debian/prerm ${_vg_pkg_bin}/debian/prerm COPYONLY)
configure_file(${_vg_pkg_src}/debian/postrm ${_vg_pkg_bin}/debian/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${_vg_pkg_bin}/debian/conffiles;${_vg_pkg_bin}/debian/postinst;${_vg_pkg_bin}/debian/prerm;${_vg_pkg_bin}/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

include(CPack)
