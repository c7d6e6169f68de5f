# Embeds every file of a folder that is filled while building (the web build):
#   cmake -DEMBED=<embed_assets> -DFOLDER=<dir> -DOUT=<asset_table.cpp> -P embed_folder.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${FOLDER} ${FOLDER}/*)
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "nothing to embed in ${FOLDER}")
endif()
execute_process(COMMAND ${EMBED} ${OUT} ${FOLDER} ${files} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "embed_assets failed (${status})")
endif()
