# Text drawing: FreeType and the two Pretendard fonts of the npm package `pretendard`,
# embedded into the render library (licence: PRETENDARD_LICENSE.txt beside this file).
find_package(Freetype REQUIRED)

set(LUMETTO_FONT_DIR "${PROJECT_SOURCE_DIR}/node_modules/pretendard/dist/public/static")
set(LUMETTO_FONT_REGULAR "${LUMETTO_FONT_DIR}/Pretendard-Regular.otf")
set(LUMETTO_FONT_BOLD "${LUMETTO_FONT_DIR}/Pretendard-Bold.otf")
foreach(font IN ITEMS "${LUMETTO_FONT_REGULAR}" "${LUMETTO_FONT_BOLD}")
  if(NOT EXISTS "${font}")
    message(FATAL_ERROR "${font} is missing: run scripts/setup.sh (npm ci)")
  endif()
endforeach()

target_sources(lumetto_render PRIVATE text_draw.cpp text_font_data.cpp)
set_source_files_properties(text_font_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "LUMETTO_FONT_REGULAR=\"${LUMETTO_FONT_REGULAR}\";LUMETTO_FONT_BOLD=\"${LUMETTO_FONT_BOLD}\""
  OBJECT_DEPENDS "${LUMETTO_FONT_REGULAR};${LUMETTO_FONT_BOLD}")
target_link_libraries(lumetto_render PRIVATE Freetype::Freetype)

target_sources(render_tests PRIVATE text_draw_test.cpp)
