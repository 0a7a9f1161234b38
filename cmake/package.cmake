# What `cmake --install` puts in place and what `cpack` packs into
# qvupgrade_<version>_<arch>.deb: the program in bin, the manual page
# compressed in man1, and in share/doc/qvupgrade the licence as `copyright`
# and the changelogs. Included by the hosted build.
include(GNUInstallDirs)

# Timestamps come from SOURCE_DATE_EPOCH, the commit's time when it is not
# set, so that two builds of one commit make the same files.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  execute_process(COMMAND git log -1 --format=%ct
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE QV_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed OR QV_SOURCE_DATE_EPOCH STREQUAL "")
    set(QV_SOURCE_DATE_EPOCH 0)
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} "${QV_SOURCE_DATE_EPOCH}")
string(TIMESTAMP QV_RELEASE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(CPACK_PACKAGE_CONTACT "qvupgrade maintainers <maintainers@qvupgrade.invalid>")

set(QV_DOC_BUILD_DIR ${PROJECT_BINARY_DIR}/doc)
# The manual page with the project's version in its title line.
configure_file(${PROJECT_SOURCE_DIR}/doc/qvupgrade.1 ${QV_DOC_BUILD_DIR}/qvupgrade.1 @ONLY)
# The changelog in Debian's form, which the package's tools read: one entry
# for this version, pointing at CHANGELOG.md.
configure_file(${PROJECT_SOURCE_DIR}/cmake/changelog.Debian.in ${QV_DOC_BUILD_DIR}/changelog @ONLY)

# gzip -n keeps no name and no time in the file; -9 is what Debian asks for.
set(QV_COMPRESSED)
foreach(pair "qvupgrade.1|qvupgrade.1.gz" "changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${QV_DOC_BUILD_DIR}/${to}
    COMMAND gzip -9 -n -c ${QV_DOC_BUILD_DIR}/${from} > ${QV_DOC_BUILD_DIR}/${to}
    DEPENDS ${QV_DOC_BUILD_DIR}/${from}
    COMMENT "Compressing ${from}")
  list(APPEND QV_COMPRESSED ${QV_DOC_BUILD_DIR}/${to})
endforeach()
add_custom_command(OUTPUT ${QV_DOC_BUILD_DIR}/CHANGELOG.md.gz
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/CHANGELOG.md > ${QV_DOC_BUILD_DIR}/CHANGELOG.md.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  COMMENT "Compressing CHANGELOG.md")
list(APPEND QV_COMPRESSED ${QV_DOC_BUILD_DIR}/CHANGELOG.md.gz)
add_custom_target(qv_docs ALL DEPENDS ${QV_COMPRESSED})

set(QV_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/qvupgrade)
install(TARGETS qvupgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${QV_DOC_BUILD_DIR}/qvupgrade.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${QV_DOC_DIR} RENAME copyright)
install(FILES ${QV_DOC_BUILD_DIR}/changelog.gz ${QV_DOC_BUILD_DIR}/CHANGELOG.md.gz
  DESTINATION ${QV_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qvupgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "upgrade a QV installation from version 1.1 to 1.11")
set(CPACK_PACKAGE_DESCRIPTION
  "qvupgrade runs in the directory of a QV installation and checks the\n\
version stamp that qv.exe holds at the position that setup.qv records.\n\
Where it is not the reference stamp, it writes the stamp behind the tag\n\
*** in qv.exe and records the new position in setup.qv.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Directories in the package as Debian has them: 0755, owned by root.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# cpack stamps the package's members with SOURCE_DATE_EPOCH: the same epoch
# as the build unless the environment of the cpack run names another.
file(WRITE ${PROJECT_BINARY_DIR}/CPackEpoch.cmake
  "if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})\n"
  "  set(ENV{SOURCE_DATE_EPOCH} ${QV_SOURCE_DATE_EPOCH})\n"
  "endif()\n")
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/CPackEpoch.cmake)
include(CPack)

# dist/ in the source tree: the release files of every build (tools/dist.sh).
add_custom_target(dist
  COMMAND ${PROJECT_SOURCE_DIR}/tools/dist.sh ${PROJECT_SOURCE_DIR}/dist
  USES_TERMINAL VERBATIM)
