# A room's users see the headers it shows them and no others. Each shown header
# is a one-line file in a folder of the build tree that includes the real one,
# and that folder, not the source tree, is what the users' compiler searches:
# an #include of any other header of the tree does not compile.
#   quillon_show_headers(target INTERFACE|PRIVATE|PUBLIC header...)
# names the headers by their path from the top of the tree ("wav/wav.h").
function(quillon_show_headers target scope)
  quillon_shown_folder(${target} folder ${ARGN})
  target_include_directories(${target} ${scope} ${folder})
endfunction()

# Writes the one-line headers into the folder of name and sets the variable
# folderVariable to that folder.
function(quillon_shown_folder name folderVariable)
  set(folder ${CMAKE_BINARY_DIR}/shownHeaders/${name})
  set(shown)
  foreach(header ${ARGN})
    file(CONFIGURE OUTPUT ${folder}/${header} CONTENT "#include \"${PROJECT_SOURCE_DIR}/${header}\"\n")
    list(APPEND shown ${folder}/${header})
  endforeach()
  # A header no longer named is no longer shown.
  file(GLOB_RECURSE present ${folder}/*)
  foreach(file ${present})
    if(NOT file IN_LIST shown)
      file(REMOVE ${file})
    endif()
  endforeach()
  set(${folderVariable} ${folder} PARENT_SCOPE)
endfunction()
