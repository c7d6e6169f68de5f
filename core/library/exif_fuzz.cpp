// libFuzzer target: the EXIF reader, orientation reset, GPS walk and writer on
// arbitrary blocks. Run: build/fuzz/core/library/exif_fuzz -max_total_time=300
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/library/exif.h"

using namespace lumetto::exif;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> block(data, size);
  if (auto fields = read_fields(block)) {
    // what the writer makes, the reader reads back unchanged (in tag order)
    if (auto written = write_fields(*fields)) {
      auto again = read_fields(*written);
      Fields sorted = *fields;
      // Arbitrary input can hold the same tag twice, and the order of such twins counts in the
      // comparison below, so the sort has to be stable.
      for (auto* list : {&sorted.primary, &sorted.exif, &sorted.gps, &sorted.interop}) {
        std::stable_sort(list->begin(), list->end(),
                         [](const Field& a, const Field& b) { return a.tag < b.tag; });
      }
      if (!again || *again != sorted) std::abort();
    }
    for (const auto* list : {&fields->primary, &fields->exif, &fields->gps}) {
      for (const Field& f : *list) {
        (void)first_string(f);
        (void)first_unsigned(f, fields->order);
        (void)first_rational(f, fields->order);
      }
    }
  }
  // The input is const and the reset writes in place, so it works on its own copy.
  std::vector<std::uint8_t> copy(data, data + size);
  if (auto old = reset_orientation(copy)) {
    auto entry = find_orientation(copy);
    // A returned old value promises two things: it was 1 to 8, and the copy now reads as exactly
    // 1.
    if (!entry || entry->value != 1 || *old < 1 || *old > 8) std::abort();
  }
  // The walk ends only because find_gps_entry moves range.next past each match; a call that left
  // it in place would loop here forever.
  EntryRange range{0, 64};
  while (find_gps_entry(range, block,
                        size > 0 && data[0] == 'I' ? ByteOrder::Little : ByteOrder::Big, 8)) {
  }
  (void)export_block(block, 640, 480);
  return 0;
}
