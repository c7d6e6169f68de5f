# The model packages shipped with the build and the local model hub laid out from them.
#
# Each row of models/model_rows.json (name, label, repository, package) has its package
# assembled in ${LUMETTO_MODEL_PACKAGES}/<row name>/: the files of models/<row name>/ are
# copied there, and a target registered with lumetto_model_package_step() writes the
# generated ones. After those targets, the target lumetto_model_hub lays out
# ${LUMETTO_MODEL_HUB}/<repository>/resolve/<revision>/<package>/<file> and writes the model
# table from the files themselves (revision from their digests, every file's sha256 and
# size), compiled into the store as ${LUMETTO_MODEL_TABLE_SOURCE}. A row whose package holds
# no file yet gets no revision, so the store refuses it before any download.
set(LUMETTO_MODEL_PACKAGES ${CMAKE_BINARY_DIR}/model-packages)
set(LUMETTO_MODEL_HUB ${CMAKE_BINARY_DIR}/model-hub)
set(LUMETTO_MODEL_TABLE_SOURCE ${CMAKE_BINARY_DIR}/model_table.cpp)

# Runs at every build and rewrites only what changed, so a package file changed by hand or
# by its step always reaches the table.
add_custom_target(lumetto_model_hub
  COMMAND ${CMAKE_COMMAND}
          -DROWS=${PROJECT_SOURCE_DIR}/models/model_rows.json
          -DSOURCE=${PROJECT_SOURCE_DIR}/models
          -DPACKAGES=${LUMETTO_MODEL_PACKAGES}
          -DHUB=${LUMETTO_MODEL_HUB}
          -DTABLE=${CMAKE_BINARY_DIR}/model_table.json
          -DTABLE_TEMPLATE=${PROJECT_SOURCE_DIR}/core/vision/model_table.cpp.in
          -DTABLE_SOURCE=${LUMETTO_MODEL_TABLE_SOURCE}
          -P ${PROJECT_SOURCE_DIR}/cmake/model_hub.cmake
  BYPRODUCTS ${LUMETTO_MODEL_TABLE_SOURCE} ${CMAKE_BINARY_DIR}/model_table.json
  COMMENT "Laying out the model hub"
  VERBATIM)

# lumetto_model_package_step(<target>): <target> writes generated files of a package into
# ${LUMETTO_MODEL_PACKAGES}/<row name>/; the hub is laid out after it.
function(lumetto_model_package_step target)
  add_dependencies(lumetto_model_hub ${target})
endfunction()
