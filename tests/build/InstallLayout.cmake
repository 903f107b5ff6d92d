# Installs the build under a scratch prefix and checks that the program, the converter and the
# resources land where the program and the README look for them, and that the desktop finds the
# program: a valid menu entry that starts the installed program, and its icon in the hicolor theme.
#   cmake -DBUILD=<build folder> -DPREFIX=<scratch prefix> -P InstallLayout.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()
set(missing)
foreach(path bin/sayloft bin/convert-whisper-checkpoint
             share/sayloft/Sayloft_Sayloft.bundle/sonalet-coreml/openai_whisper-small/tokenizer.json
             share/sayloft/samples/speech-16k-mono.wav
             share/applications/sayloft.desktop
             share/icons/hicolor/scalable/apps/sayloft.svg
             share/icons/hicolor/48x48/apps/sayloft.png
             share/icons/hicolor/64x64/apps/sayloft.png
             share/icons/hicolor/128x128/apps/sayloft.png
             share/icons/hicolor/256x256/apps/sayloft.png)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
set(problems)
set(entry ${PREFIX}/share/applications/sayloft.desktop)
if(EXISTS ${entry})
  find_program(validate desktop-file-validate REQUIRED)
  execute_process(COMMAND ${validate} ${entry} RESULT_VARIABLE status OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT status EQUAL 0 OR out MATCHES "error")
    list(APPEND problems "desktop-file-validate: ${out}")
  endif()
  file(STRINGS ${entry} exec REGEX "^Exec=")
  file(STRINGS ${entry} icon REGEX "^Icon=")
  if(NOT exec STREQUAL "Exec=${PREFIX}/bin/sayloft")
    list(APPEND problems "the entry does not start the installed program: ${exec}")
  endif()
  if(NOT icon STREQUAL "Icon=sayloft")
    list(APPEND problems "the entry does not name the theme's icon: ${icon}")
  endif()
endif()
foreach(size 48 64 128 256)
  set(png ${PREFIX}/share/icons/hicolor/${size}x${size}/apps/sayloft.png)
  if(EXISTS ${png})
    # A PNG's width and height are the big-endian words at bytes 16 and 20.
    file(READ ${png} header OFFSET 16 LIMIT 8 HEX)
    math(EXPR expected "${size}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${expected}" 2 -1 digits)
    string(LENGTH "${digits}" length)
    while(length LESS 8)
      string(PREPEND digits "0")
      string(LENGTH "${digits}" length)
    endwhile()
    string(TOLOWER "${digits}${digits}" wanted)
    if(NOT header STREQUAL wanted)
      list(APPEND problems "the ${size} px icon is ${header}")
    endif()
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
