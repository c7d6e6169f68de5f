# `cmake --install <build> --prefix <folder>` lays out the install folder, which is what a
# release archive holds: the four programs side by side (the app finds its helpers and the
# bridge beside itself), the model hub the model store installs from (model-hub), the
# area-segmentation model (models/sam2.1-tiny), the desktop
# entry named after the application id with its icon, and the marker that lets the updater
# replace the folder. ffmpeg, ffprobe and the helpers' data
# files come from the system's packages.

set(LUMETTO_DESKTOP_FILES ${PROJECT_SOURCE_DIR}/app/shell/desktop)

# Before anything is written: an update replaces the whole folder, so it must be ours (empty,
# or an earlier install). The marker (app/update/updater.h, kInstallMarker) goes in first, so
# an install that stops half-way is still recognised as ours next time.
install(CODE [[
  set(LUMETTO_FOLDER "${CMAKE_INSTALL_PREFIX}")
  set(lumetto_written "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
  file(GLOB lumetto_entries LIST_DIRECTORIES true "${lumetto_written}/*" "${lumetto_written}/.*")
  if(lumetto_entries AND NOT EXISTS "${lumetto_written}/.lumetto-install")
    message(FATAL_ERROR "${lumetto_written} holds other files: Lumetto installs into an empty "
                        "folder of its own, since an update replaces the whole folder")
  endif()
  # The desktop entry names the folder inside a quoted Exec value.
  if(LUMETTO_FOLDER MATCHES "[\"`$\\%\n]")
    message(FATAL_ERROR "the install folder's path may not hold \" ` $ \\ % or a line break: "
                        "${LUMETTO_FOLDER}")
  endif()
  file(WRITE "${lumetto_written}/.lumetto-install"
       "Lumetto's install folder: an update replaces this whole folder.\n")
]])

install(TARGETS lumetto lumetto-mcp lumetto-vision lumetto-transcribe RUNTIME DESTINATION .)
# The model packages as the hub the model store downloads from, beside the programs.
install(DIRECTORY ${LUMETTO_MODEL_HUB}/ DESTINATION model-hub)
# The area-segmentation model ships inside the app: the segment job looks for models/ beside it.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/models/sam2.1-tiny DESTINATION models)
install(FILES ${LUMETTO_DESKTOP_FILES}/com.fernwhistle.lumetto.svg
        DESTINATION share/icons/hicolor/scalable/apps)
install(CODE "configure_file([[${LUMETTO_DESKTOP_FILES}/com.fernwhistle.lumetto.desktop.in]]
  \"\${lumetto_written}/share/applications/com.fernwhistle.lumetto.desktop\" @ONLY)")
