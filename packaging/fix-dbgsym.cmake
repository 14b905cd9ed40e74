# Run by CPack after it has made the packages. CPack writes the debugging
# symbols package's md5sums with the absolute paths of its staging folder,
# which no installed file has; dpkg and debsums want paths relative to the
# root, as in the main package. This rebuilds that package with them, and
# with the documents folder that Debian's own symbol packages have: a link
# to the main package's, whose changelog and copyright cover these files
# too (the symbol package depends on exactly that version).
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(pkg IN LISTS CPACK_PACKAGE_FILES)
  if(NOT pkg MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${pkg}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${DPKG_DEB} -R ${pkg} ${tree} COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${tree}/DEBIAN/md5sums lines)
  set(fixed "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([0-9a-f]+)  /.*-dbgsym/" "\\1  " line "${line}")
    string(APPEND fixed "${line}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${fixed}")
  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym SYMBOLIC)
  # xz, as Debian's own symbol packages; at level 3 rather than dpkg-deb's
  # 6 it takes a quarter of the time over these unstripped symbols (3 s
  # against 12) for a tenth more bytes.
  execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz -z3 -b ${tree} ${pkg}
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${tree})
endforeach()
