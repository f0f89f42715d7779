# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   bin/tamsevo and share/man/man1/tamsevo.1
#   bash scripts/package.sh                tamsevo_VERSION_ARCH.deb through cpack -G DEB
#
# With TAMSEVO_DEB=ON the files are laid out as a Debian package ships them: the manual page
# gzip-compressed, and the copyright and changelog under share/doc/tamsevo.
include(GNUInstallDirs)

option(TAMSEVO_DEB "Lay installed files out as a Debian package ships them" OFF)

install(TARGETS tamsevo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TAMSEVO_DEB)
  set(man_gz ${CMAKE_CURRENT_BINARY_DIR}/tamsevo.1.gz)
  set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  # -n leaves the name and time stamp out, so the same page always gives the same octets.
  add_custom_command(OUTPUT ${man_gz} ${changelog_gz}
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/tamsevo.1 > ${man_gz}
                     COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/changelog > ${changelog_gz}
                     DEPENDS ${PROJECT_SOURCE_DIR}/doc/tamsevo.1 ${PROJECT_SOURCE_DIR}/doc/changelog)
  add_custom_target(debian_docs ALL DEPENDS ${man_gz} ${changelog_gz})
  install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${changelog_gz} ${PROJECT_SOURCE_DIR}/doc/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_SOURCE_DIR}/doc/tamsevo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME tamsevo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tamsevo developers <developers@tamsevo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "sweep a DNS resolver with 676 client subnets and list the addresses it hands out")
# The control file's description: lines of at most 72 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Tamsevo shows how a recursive resolver, or the authoritative servers of
a CDN behind it, maps clients to servers. It asks one resolver for a
domain's A or AAAA records 676 times, each query carrying a different
EDNS Client Subnet option from a fixed grid of IPv4 /16 networks, prints
the distinct addresses the answers held, and reports whether the
domain's HTTPS record advertises Encrypted Client Hello. It speaks plain
DNS over UDP and TCP, DNS over TLS, DNS over HTTPS (HTTP/1.1, HTTP/2 and
HTTP/3), DNS over QUIC, DNSCrypt and DNS stamps.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
