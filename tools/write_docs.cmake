# Runs the built command to write its manual page and completion scripts into DIR.
# cmake -DOSTREL=<path to ostrel> -DDIR=<output folder> -P write_docs.cmake
file(MAKE_DIRECTORY ${DIR})
foreach(doc "manpage;ostrel.1" "completion;bash;ostrel.bash" "completion;zsh;_ostrel")
  list(POP_BACK doc file)
  execute_process(COMMAND ${OSTREL} ${doc} OUTPUT_FILE ${DIR}/${file}.new RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "ostrel ${doc} failed: ${status}")
  endif()
  file(RENAME ${DIR}/${file}.new ${DIR}/${file})
endforeach()
