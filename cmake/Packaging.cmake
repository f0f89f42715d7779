# Installation and the Debian package.
#
#   cmake --install build [--prefix DIR]   bin/tamsevo, bin/tamsevo-map and their pages in
#                                          share/man/man1
#   bash scripts/package.sh                tamsevo_VERSION_ARCH.deb through cpack -G DEB
#
# With TAMSEVO_DEB=ON the files are laid out as a Debian package ships them: the manual page
# gzip-compressed, and the copyright and changelog under share/doc/tamsevo.
include(GNUInstallDirs)

option(TAMSEVO_DEB "Lay installed files out as a Debian package ships them" OFF)

install(TARGETS tamsevo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(manual_pages tamsevo.1)
if(TARGET tamsevo-map)
  install(TARGETS tamsevo-map RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  list(APPEND manual_pages tamsevo-map.1)
endif()

if(TAMSEVO_DEB)
  set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
  # -n leaves the name and time stamp out, so the same page always gives the same octets.
  set(gzip_commands COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/changelog > ${changelog_gz})
  set(gzip_outputs ${changelog_gz})
  set(gzip_inputs ${PROJECT_SOURCE_DIR}/doc/changelog)
  foreach(page ${manual_pages})
    list(APPEND gzip_commands COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/doc/${page} >
         ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
    list(APPEND gzip_outputs ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz)
    list(APPEND gzip_inputs ${PROJECT_SOURCE_DIR}/doc/${page})
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
  add_custom_command(OUTPUT ${gzip_outputs} ${gzip_commands} DEPENDS ${gzip_inputs})
  add_custom_target(debian_docs ALL DEPENDS ${gzip_outputs})
  install(FILES ${changelog_gz} ${PROJECT_SOURCE_DIR}/doc/copyright
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  foreach(page ${manual_pages})
    install(FILES ${PROJECT_SOURCE_DIR}/doc/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endforeach()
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
HTTP/3), DNS over QUIC, DNSCrypt and DNS stamps.
.
tamsevo-map asks the same way from every client subnet of a grid (the
default one, every /LEN network inside a CIDR, IPv6 ones included, or a
list) and writes one record per subnet, as JSON lines or CSV: the
answer's addresses, rcode, TTL and client-subnet scope, optionally
leaving out the subnets that an earlier reply's scope covers.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
