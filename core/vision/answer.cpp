/*
 * Turns helper answer lines and cache file texts into records, and records back into compact JSON.
 * Reading is one pass over a TextReader: read_object hands each key to a lambda, which must
 * consume that key's value, through a nested reader or skip_value, before the next key can be
 * read. Required members are tracked with flags and checked once their object has closed, so
 * members may come in any order. The inner readers return a Status that stops the read at the
 * first failure; the public ones turn it into an empty optional, so callers never see a
 * half-filled record.
 */
#include "core/vision/answer.h"

#include <algorithm>
#include <fstream>
#include <span>

#include "base/json/fields.h"
#include "base/json/reader.h"
#include "base/json/write.h"

namespace lumetto::vision {
namespace {

using json::BufferedValue;
using json::Status;
using json::TextReader;
constexpr const json::Wording& kWording = json::kStoredRecipe;

// An object's members in order: `member(key)` reads each value; a repeated key fails.
template <class F>
Status read_object(TextReader& r, std::string_view expected, F&& member) {
  return r.read_struct(
      expected, [&](auto&) -> Status { return fail(json::invalid_type("sequence", expected)); },
      [&](auto& map) -> Status {
        // Unknown keys are recorded too, so repeating one fails even though its value would only
        // be skipped.
        std::vector<std::string> seen;
        for (;;) {
          bool more = false;
          std::string_view key;
          LUMETTO_TRY(map.next_key(more, key));
          if (!more) return {};
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            return fail(json::duplicate_field(key));
          }
          seen.emplace_back(key);
          LUMETTO_TRY(map.colon());
          // The callback gets the copy held in seen, which stays unchanged while the value is
          // read; a nested object keeps a seen of its own.
          LUMETTO_TRY(member(std::string_view(seen.back())));
        }
      });
}

// Appends a default-made element for each entry and lets `element` fill it in place. That
// reference is good only until the next emplace_back. The vector is not cleared first, so callers
// hand in an empty one; an empty array leaves it empty.
template <class T, class F>
Status read_list(TextReader& r, std::vector<T>& out, F&& element) {
  return r.read_seq("a sequence", [&](auto& seq) -> Status {
    for (;;) {
      bool more = false;
      LUMETTO_TRY(seq.next(more));
      if (!more) return {};
      LUMETTO_TRY(element(out.emplace_back()));
    }
  });
}

// The scalar readers first take the whole value off the text, then convert it, so a value of the
// wrong type fails in the conversion.
Status read_bool(TextReader& r, bool& out) {
  BufferedValue v;
  LUMETTO_TRY(r.read_value(v));
  return json::read_bool(v, kWording, out);
}
Status read_f32(TextReader& r, float& out) {
  BufferedValue v;
  LUMETTO_TRY(r.read_value(v));
  return json::read_f32(v, kWording, out);
}
Status read_u32(TextReader& r, std::uint32_t& out) {
  BufferedValue v;
  LUMETTO_TRY(r.read_value(v));
  return json::read_u32(v, kWording, out);
}
// The span takes its length from the array passed in: four floats for a box, two for a landmark
// point.
Status read_floats(TextReader& r, std::span<float> out) {
  BufferedValue v;
  LUMETTO_TRY(r.read_value(v));
  return json::read_f32_array(v, kWording, out);
}
Status read_text(TextReader& r, std::string& out) {
  return r.read_string("a string", [&](std::string_view text) -> Status {
    out = text;
    return {};
  });
}
// An optional member: null leaves it absent.
template <class T, class F>
Status read_optional(TextReader& r, std::optional<T>& out, F&& read) {
  // In JSON only null begins with n, so one character decides. The null must still be consumed, or
  // the reader would stand before it when the next key is due.
  if (r.peek() == 'n') {
    BufferedValue null;
    out.reset();
    return r.read_value(null);
  }
  // The value is made first and filled in place, so an empty list gives an engaged optional
  // holding an empty vector, distinct from null or an absent key.
  return read(out.emplace());
}

Status require(bool present, std::string_view key) {
  if (!present) return fail(json::missing_field(key));
  return {};
}

Status read_label(TextReader& r, Label& out) {
  bool id = false, confidence = false;
  LUMETTO_TRY(read_object(r, "struct Label", [&](std::string_view key) -> Status {
    // The comma operator sets the flag and then returns the reader's Status. Setting it before the
    // read is harmless, since a failed read ends the object before the flags are looked at.
    if (key == "id") return id = true, read_text(r, out.id);
    if (key == "confidence") return confidence = true, read_f32(r, out.confidence);
    return r.skip_value();
  }));
  LUMETTO_TRY(require(id, "id"));
  return require(confidence, "confidence");
}

// Only instance, bbox and area are required. Without the other keys, person and animal stay false
// and labels stays empty.
Status read_found(TextReader& r, Found& out) {
  bool instance = false, bbox = false, area = false;
  LUMETTO_TRY(read_object(r, "struct Found", [&](std::string_view key) -> Status {
    if (key == "instance") return instance = true, read_u32(r, out.instance);
    if (key == "bbox") return bbox = true, read_floats(r, out.bbox);
    if (key == "area") return area = true, read_f32(r, out.area);
    if (key == "person") return read_bool(r, out.person);
    if (key == "animal") return read_bool(r, out.animal);
    if (key == "labels") return read_list(r, out.labels, [&](Label& l) { return read_label(r, l); });
    return r.skip_value();
  }));
  LUMETTO_TRY(require(instance, "instance"));
  LUMETTO_TRY(require(bbox, "bbox"));
  return require(area, "area");
}

Status read_face(TextReader& r, FaceShape& out) {
  bool bbox = false;
  LUMETTO_TRY(read_object(r, "struct FaceShape", [&](std::string_view key) -> Status {
    if (key == "bbox") return bbox = true, read_floats(r, out.bbox);
    if (key == "landmarks") {
      return read_object(r, "a map", [&](std::string_view region) -> Status {
        // The region gets its entry before its points are read, so a region with an empty list is
        // kept. A repeated region is refused by read_object, so the vector is new here and points
        // of two lists never mix.
        auto& points = out.landmarks[std::string(region)];
        return read_list(r, points, [&](std::array<float, 2>& p) { return read_floats(r, p); });
      });
    }
    return r.skip_value();
  }));
  return require(bbox, "bbox");
}

Status read_attention(TextReader& r, Attention& out) {
  bool bbox = false, confidence = false;
  LUMETTO_TRY(read_object(r, "struct Attention", [&](std::string_view key) -> Status {
    if (key == "bbox") return bbox = true, read_floats(r, out.bbox);
    if (key == "confidence") return confidence = true, read_f32(r, out.confidence);
    return r.skip_value();
  }));
  LUMETTO_TRY(require(bbox, "bbox"));
  return require(confidence, "confidence");
}

// The order must match SubjectKind, because reading casts an index into this table to the enum and
// writing casts the enum back to an index.
constexpr std::string_view kKindNames[] = {"person", "animal", "object"};

Status read_subject(TextReader& r, Subject& out) {
  // One flag for each required member, numbered as in the keys array below; the two orders must
  // stay the same, or a failure would name the wrong member.
  bool seen[6] = {};
  LUMETTO_TRY(read_object(r, "struct Subject", [&](std::string_view key) -> Status {
    if (key == "index") return seen[0] = true, read_u32(r, out.index);
    if (key == "kind") {
      seen[1] = true;
      return r.read_string("a string", [&](std::string_view word) -> Status {
        std::size_t i = 0;
        // match_name gives the position in the table: "animal" sets i to 1, which casts to
        // SubjectKind::animal.
        LUMETTO_TRY(json::match_name(word, kKindNames, i));
        out.kind = static_cast<SubjectKind>(i);
        return {};
      });
    }
    if (key == "label") return seen[2] = true, read_text(r, out.label);
    if (key == "name") return seen[3] = true, read_text(r, out.name);
    if (key == "bbox") return seen[4] = true, read_floats(r, out.bbox);
    if (key == "area") return seen[5] = true, read_f32(r, out.area);
    return r.skip_value();
  }));
  constexpr std::string_view keys[] = {"index", "kind", "label", "name", "bbox", "area"};
  for (int i = 0; i < 6; ++i) LUMETTO_TRY(require(seen[i], keys[i]));
  return {};
}

// {"format": N, <payload>: [...]} with the payload read by `element`.
template <class T, class F>
std::optional<std::vector<T>> read_stored(std::string_view text, std::string_view payload,
                                          std::uint32_t want, F&& element) {
  TextReader r(text);
  std::uint32_t format = 0;
  bool has_format = false;
  // Kept apart from the vector itself so that a missing payload can be told from an empty one:
  // "faces":[] reads as an empty list, no faces key as nothing.
  std::optional<std::vector<T>> list;
  Status read = read_object(r, "struct Stored", [&](std::string_view key) -> Status {
    if (key == "format") return has_format = true, read_u32(r, format);
    if (key == payload) {
      return read_list(r, list.emplace(), [&](T& item) { return element(r, item); });
    }
    return r.skip_value();
  });
  // The format is compared only here because it may follow the payload in the text. finish() comes
  // after the object has been read and refuses anything but white space behind it.
  if (!read || !r.finish() || !has_format || !list || format != want) return std::nullopt;
  return list;
}

}  // namespace

std::optional<std::string> read_cache_file(const std::filesystem::path& path) {
  // 64 * 2^20 = 67108864 bytes; a file of exactly this size is still accepted.
  constexpr std::size_t kCap = std::size_t{64} << 20;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buffer[65536];
  // The last, short chunk makes read fail but still leaves a count, hence the second condition. A
  // file of 70000 bytes comes as 65536, then 4464 with a failed read, then 0, which ends the loop.
  // An empty file gives an empty string, not nothing.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    // Checked after each chunk, so an oversized file is given up at most one buffer past the cap.
    if (text.size() > kCap) return std::nullopt;
  }
  // Reaching the end also ends the loop with a failed read; only bad() marks a real input error,
  // whose partial text must not be returned.
  if (in.bad()) return std::nullopt;
  return text;
}

// The view points into the static name table, so it never dangles. The kind must be one of the
// three enumerators, as it is used directly as an index.
std::string_view subject_kind_text(SubjectKind kind) {
  return kKindNames[static_cast<std::size_t>(kind)];
}

std::optional<Answer> read_answer(std::string_view line) {
  TextReader r(line);
  Answer answer;
  // No member is required here: an absent done stays false and an absent optional stays empty, so
  // callers must check for what they need.
  Status read = read_object(r, "struct Answer", [&](std::string_view key) -> Status {
    if (key == "done") return read_bool(r, answer.done);
    if (key == "subjects") {
      return read_optional(r, answer.subjects, [&](auto& list) {
        return read_list(r, list, [&](Found& f) { return read_found(r, f); });
      });
    }
    if (key == "faces") {
      return read_optional(r, answer.faces, [&](auto& list) {
        return read_list(r, list, [&](FaceShape& f) { return read_face(r, f); });
      });
    }
    if (key == "attention") {
      return read_optional(r, answer.attention, [&](auto& list) {
        return read_list(r, list, [&](Attention& a) { return read_attention(r, a); });
      });
    }
    if (key == "horizon") return read_optional(r, answer.horizon, [&](float& h) { return read_f32(r, h); });
    if (key == "error") return read_optional(r, answer.error, [&](std::string& s) { return read_text(r, s); });
    if (key == "message") return read_optional(r, answer.message, [&](std::string& s) { return read_text(r, s); });
    return r.skip_value();
  });
  if (!read || !r.finish()) return std::nullopt;
  return answer;
}

std::optional<PortraitAnswer> read_portrait_answer(std::string_view line) {
  TextReader r(line);
  PortraitAnswer answer;
  Status read = read_object(r, "struct PortraitAnswer", [&](std::string_view key) -> Status {
    if (key == "depth") return read_bool(r, answer.depth);
    if (key == "matte") return read_bool(r, answer.matte);
    if (key == "error") return read_optional(r, answer.error, [&](std::string& s) { return read_text(r, s); });
    if (key == "message") return read_optional(r, answer.message, [&](std::string& s) { return read_text(r, s); });
    return r.skip_value();
  });
  if (!read || !r.finish()) return std::nullopt;
  return answer;
}

std::optional<std::vector<FaceShape>> read_faces_file(std::string_view text, std::uint32_t format) {
  return read_stored<FaceShape>(text, "faces", format, read_face);
}

std::optional<std::vector<Subject>> read_subjects_file(std::string_view text,
                                                       std::uint32_t format) {
  return read_stored<Subject>(text, "subjects", format, read_subject);
}

// Follows read_stored's rules, but the payload is a single object instead of a list, so it has its
// own loop body.
std::optional<Composition> read_composition_file(std::string_view text, std::uint32_t want) {
  TextReader r(text);
  std::uint32_t format = 0;
  bool has_format = false;
  std::optional<Composition> composition;
  Status read = read_object(r, "struct Stored", [&](std::string_view key) -> Status {
    if (key == "format") return has_format = true, read_u32(r, format);
    if (key != "composition") return r.skip_value();
    Composition& c = composition.emplace();
    bool attention = false;
    LUMETTO_TRY(read_object(r, "struct Composition", [&](std::string_view member) -> Status {
      if (member == "horizon") {
        return read_optional(r, c.horizon, [&](float& h) { return read_f32(r, h); });
      }
      if (member == "attention") {
        attention = true;
        return read_list(r, c.attention, [&](Attention& a) { return read_attention(r, a); });
      }
      return r.skip_value();
    }));
    // attention must be there, even if empty, while horizon may be missing or null.
    return require(attention, "attention");
  });
  if (!read || !r.finish() || !has_format || !composition || format != want) return std::nullopt;
  return composition;
}

std::string composition_file(std::uint32_t format, const Composition& composition) {
  std::string out = "{\"format\":";
  json::write_uint(out, format);
  out += ",\"composition\":{\"horizon\":";
  if (composition.horizon) {
    json::write_f32(out, *composition.horizon);
  } else {
    // The key is written even without a horizon; read_optional turns the null back into an absent
    // value.
    out += "null";
  }
  out += ",\"attention\":[";
  for (std::size_t i = 0; i < composition.attention.size(); ++i) {
    if (i) out += ',';
    out += "{\"bbox\":";
    write_box(out, composition.attention[i].bbox);
    out += ",\"confidence\":";
    json::write_f32(out, composition.attention[i].confidence);
    out += '}';
  }
  out += "]}}";
  return out;
}

std::string faces_file(std::uint32_t format, const std::vector<FaceShape>& faces) {
  std::string out = "{\"format\":";
  json::write_uint(out, format);
  out += ",\"faces\":[";
  for (std::size_t i = 0; i < faces.size(); ++i) {
    if (i) out += ',';
    out += "{\"bbox\":";
    write_box(out, faces[i].bbox);
    out += ",\"landmarks\":{";
    bool first = true;
    // The map iterates in key order, so equal faces give the same bytes. It has no index to test,
    // hence the flag for the commas.
    for (const auto& [region, points] : faces[i].landmarks) {
      if (!first) out += ',';
      first = false;
      json::write_string(out, region);
      out += ":[";
      for (std::size_t k = 0; k < points.size(); ++k) {
        if (k) out += ',';
        out += '[';
        json::write_f32(out, points[k][0]);
        out += ',';
        json::write_f32(out, points[k][1]);
        out += ']';
      }
      out += ']';
    }
    out += "}}";
  }
  out += "]}";
  return out;
}

// Appends to `out` without clearing it, so it can be called in the middle of a larger text.
void write_box(std::string& out, const Box& box) {
  out += '[';
  for (std::size_t i = 0; i < box.size(); ++i) {
    if (i) out += ',';
    json::write_f32(out, box[i]);
  }
  out += ']';
}

// Writes only the bare array; subjects_file wraps it with the format number. All six members are
// written each time, since read_subject requires them all.
void write_subjects(std::string& out, const std::vector<Subject>& subjects) {
  out += '[';
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const Subject& s = subjects[i];
    if (i) out += ',';
    out += "{\"index\":";
    json::write_uint(out, s.index);
    out += ",\"kind\":";
    json::write_string(out, subject_kind_text(s.kind));
    out += ",\"label\":";
    json::write_string(out, s.label);
    out += ",\"name\":";
    json::write_string(out, s.name);
    out += ",\"bbox\":";
    write_box(out, s.bbox);
    out += ",\"area\":";
    json::write_f32(out, s.area);
    out += '}';
  }
  out += ']';
}

std::string subjects_file(std::uint32_t format, const std::vector<Subject>& subjects) {
  std::string out = "{\"format\":";
  json::write_uint(out, format);
  out += ",\"subjects\":";
  write_subjects(out, subjects);
  out += '}';
  return out;
}

}  // namespace lumetto::vision
