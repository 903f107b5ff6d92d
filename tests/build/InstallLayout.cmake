# Installs the build under a scratch prefix and checks that the program, the converter and the
# resources land where the program and the README look for them.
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
             share/sayloft/samples/speech-16k-mono.wav)
  if(NOT EXISTS ${PREFIX}/${path})
    list(APPEND missing ${path})
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()
