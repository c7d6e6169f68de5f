// The two built-in font files, embedded as read-only data when the program is built.
// LUMETTO_FONT_REGULAR and LUMETTO_FONT_BOLD name the files (see text_draw.cmake).
#include "core/edit/render/text_font_data.h"

#define LUMETTO_EMBED(name, file)                \
  __asm__(                                       \
      ".section .rodata\n"                       \
      ".balign 16\n"                             \
      ".globl " #name "_begin\n" #name           \
      "_begin:\n"                                \
      ".incbin \"" file                          \
      "\"\n"                                     \
      ".globl " #name "_end\n" #name             \
      "_end:\n"                                  \
      ".previous\n");                            \
  extern "C" const unsigned char name##_begin[]; \
  extern "C" const unsigned char name##_end[];

LUMETTO_EMBED(lumetto_font_regular, LUMETTO_FONT_REGULAR)
LUMETTO_EMBED(lumetto_font_bold, LUMETTO_FONT_BOLD)

namespace lumetto::text {

std::span<const unsigned char> regular_font_file() {
  return {lumetto_font_regular_begin, lumetto_font_regular_end};
}
std::span<const unsigned char> bold_font_file() {
  return {lumetto_font_bold_begin, lumetto_font_bold_end};
}

}  // namespace lumetto::text
