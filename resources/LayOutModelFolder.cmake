# cmake -DSTAND_IN=<folder> -DMODEL_FOLDER=<folder> -P LayOutModelFolder.cmake
# Puts the stand-in model at MODEL_FOLDER with a marker file that lists every file it holds and
# its SHA-256. An existing MODEL_FOLDER is replaced only when its marker still lists exactly what
# it holds; a folder without the marker, or changed since it was laid out, is someone's own model
# and stays as it is. The new folder is made beside the old one and moved into place, so that an
# interrupted build leaves either the old folder or none.
set(marker "SAYLOFT-STAND-IN.txt")

# The "<sha256>  <relative path>" lines of every file in the folder but the marker, sorted.
function(listing folder result)
  file(GLOB_RECURSE files RELATIVE ${folder} LIST_DIRECTORIES false ${folder}/*)
  list(REMOVE_ITEM files ${marker})
  list(SORT files)
  set(lines "")
  foreach(file IN LISTS files)
    file(SHA256 ${folder}/${file} hash)
    list(APPEND lines "${hash}  ${file}")
  endforeach()
  set(${result} "${lines}" PARENT_SCOPE)
endfunction()

listing(${STAND_IN} fresh)
if(EXISTS ${MODEL_FOLDER})
  if(NOT EXISTS ${MODEL_FOLDER}/${marker})
    message(STATUS "Keeping the model in ${MODEL_FOLDER} (it has no ${marker})")
    return()
  endif()
  file(STRINGS ${MODEL_FOLDER}/${marker} recorded REGEX "^[0-9a-f]+  ")
  listing(${MODEL_FOLDER} current)
  if(NOT current STREQUAL recorded)
    message(STATUS "Keeping the model in ${MODEL_FOLDER} (it changed since it was laid out)")
    return()
  endif()
  if(current STREQUAL fresh)
    return()
  endif()
endif()

set(staging ${MODEL_FOLDER}.new)
file(REMOVE_RECURSE ${staging})
file(COPY ${STAND_IN}/ DESTINATION ${staging})
list(JOIN fresh "\n" lines)
file(WRITE ${staging}/${marker}
  "A stand-in with random weights (make-whisper-model tiny): its transcripts come out empty.\n"
  "Each build refreshes this folder while it holds exactly the files listed here; a real model\n"
  "put in its place is kept (see \"A real model\" in the README).\n\n"
  "${lines}\n")
file(REMOVE_RECURSE ${MODEL_FOLDER})
file(RENAME ${staging} ${MODEL_FOLDER})
