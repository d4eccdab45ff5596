# Run by CPack once it has made the packages, before it puts them in place:
# each package is unpacked, given what CPack leaves out or gets wrong, and
# packed again.
#   - a -dbgsym package lists its files in md5sums by their paths inside the
#     package (CPack writes the build machine's), and its documentation is the
#     package's it belongs to (a link, as debhelper makes it);
#   - the shared library's package leaves ld.so's cache to the ldconfig
#     trigger alone, without the maintainer scripts CPack adds for it;
#   - a static library ships without its debug information, which the shared
#     library's and the programs' -dbgsym packages hold, and no object keeps
#     the compiler's .comment.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(work ${package} NAME)
  set(work ${CPACK_TOPLEVEL_DIRECTORY}/mend/${work})
  file(REMOVE_RECURSE ${work})
  file(MAKE_DIRECTORY ${CPACK_TOPLEVEL_DIRECTORY}/mend)
  execute_process(COMMAND dpkg-deb --raw-extract ${package} ${work} COMMAND_ERROR_IS_FATAL ANY)
  file(STRINGS ${work}/DEBIAN/control name REGEX "^Package: ")
  string(REPLACE "Package: " "" name "${name}")

  file(REMOVE ${work}/DEBIAN/postinst ${work}/DEBIAN/postrm)
  # The compilers' signatures go from every object, as dh_strip removes them.
  file(GLOB_RECURSE objects LIST_DIRECTORIES false ${work}/usr/*)
  if(name MATCHES "^(.+)-dbgsym$")
    file(MAKE_DIRECTORY ${work}/usr/share/doc)
    file(CREATE_LINK ${CMAKE_MATCH_1} ${work}/usr/share/doc/${name} SYMBOLIC)
    set(objects "")
  endif()
  foreach(object IN LISTS objects)
    if(IS_SYMLINK ${object})
      continue()
    endif()
    file(READ ${object} magic LIMIT 8 HEX)
    if(NOT magic MATCHES "^(7f454c46|213c617263683e0a)")
      continue()
    endif()
    set(debug "")
    if(magic STREQUAL "213c617263683e0a")
      set(debug --strip-debug --enable-deterministic-archives)
    endif()
    execute_process(COMMAND strip ${debug} --remove-section=.comment --remove-section=.note ${object}
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()

  # The sums, and the installed size as dpkg counts it: a KiB for each folder
  # and link, each file's size rounded up to whole KiB.
  set(sums "")
  set(kibibytes 0)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE ${work} ${work}/usr ${work}/usr/*)
  list(SORT entries)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK ${work}/${entry} OR IS_DIRECTORY ${work}/${entry})
      math(EXPR kibibytes "${kibibytes} + 1")
    else()
      file(MD5 ${work}/${entry} sum)
      string(APPEND sums "${sum}  ${entry}\n")
      file(SIZE ${work}/${entry} bytes)
      math(EXPR kibibytes "${kibibytes} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(WRITE ${work}/DEBIAN/md5sums "${sums}")
  file(READ ${work}/DEBIAN/control control)
  string(REGEX REPLACE "Installed-Size: [0-9]+" "Installed-Size: ${kibibytes}" control "${control}")
  file(WRITE ${work}/DEBIAN/control "${control}")
  execute_process(COMMAND dpkg-deb --root-owner-group --build ${work} ${package} OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE ${work})
endforeach()
