# What `cmake --install` puts in place: the program in bin, the manual page
# compressed in man1, and in share/doc/qvupgrade the README with the pages it
# links, the changelog and the licence. Included by the hosted build. The
# Debian package (debian/, built with dpkg-buildpackage) installs the same
# files through these rules, with the licence in Debian's copyright file.
include(GNUInstallDirs)

set(QV_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
# The manual page with the project's version in its title line.
configure_file(${PROJECT_SOURCE_DIR}/doc/qvupgrade.1 ${QV_DOC_BUILD_DIR}/qvupgrade.1 @ONLY)

# gzip -n keeps no name and no time in the file; -9 is what Debian asks for.
add_custom_command(OUTPUT ${QV_DOC_BUILD_DIR}/qvupgrade.1.gz
  COMMAND gzip -9 -n -c ${QV_DOC_BUILD_DIR}/qvupgrade.1 > ${QV_DOC_BUILD_DIR}/qvupgrade.1.gz
  DEPENDS ${QV_DOC_BUILD_DIR}/qvupgrade.1
  COMMENT "Compressing qvupgrade.1")
add_custom_target(qv_docs ALL DEPENDS ${QV_DOC_BUILD_DIR}/qvupgrade.1.gz)

set(QV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/qvupgrade)
install(TARGETS qvupgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QV_DOC_BUILD_DIR}/qvupgrade.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QV_DOC_DIR})
# The README's own pages, beside it as in the source tree, so that its links
# lead somewhere.
file(GLOB QV_DOC_PAGES ${PROJECT_SOURCE_DIR}/doc/*.md)
install(FILES ${QV_DOC_PAGES} DESTINATION ${QV_DOC_DIR}/doc)

# dist/ in the source tree: the release files of every build (tools/dist.sh).
add_custom_target(dist
  COMMAND ${PROJECT_SOURCE_DIR}/tools/dist.sh ${PROJECT_SOURCE_DIR}/dist
  USES_TERMINAL VERBATIM)
