// The records a lumetto-vision answer line and the vision cache files are read into.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumetto::vision {

using Box = std::array<float, 4>;  // x, y, width, height as fractions from the top-left corner

struct Label {
  std::string id;
  float confidence = 0;
  friend bool operator==(const Label&, const Label&) = default;
};

// One subject of the `subjects` job; its mask file is named after `instance`.
struct Found {
  std::uint32_t instance = 0;
  Box bbox{};
  float area = 0;
  bool person = false;
  bool animal = false;
  std::vector<Label> labels;
  friend bool operator==(const Found&, const Found&) = default;
};

struct FaceShape {
  Box bbox{};
  std::map<std::string, std::vector<std::array<float, 2>>> landmarks;  // by region name
  friend bool operator==(const FaceShape&, const FaceShape&) = default;
};

struct Attention {
  Box bbox{};
  float confidence = 0;
  friend bool operator==(const Attention&, const Attention&) = default;
};

// The `framing` job's findings, kept in composition.json.
struct Composition {
  std::optional<float> horizon;  // degrees; none when no horizon was found
  std::vector<Attention> attention;  // most confident first
  friend bool operator==(const Composition&, const Composition&) = default;
};

// The one answer line of a helper run.
struct Answer {
  bool done = false;
  std::optional<std::vector<Found>> subjects;
  std::optional<std::vector<FaceShape>> faces;
  std::optional<std::vector<Attention>> attention;
  std::optional<float> horizon;
  std::optional<std::string> error;
  std::optional<std::string> message;
  friend bool operator==(const Answer&, const Answer&) = default;
};

enum class SubjectKind { person, animal, object };
std::string_view subject_kind_text(SubjectKind kind);

// One entry of subjects.json.
struct Subject {
  std::uint32_t index = 0;  // from 1, in list order
  SubjectKind kind = SubjectKind::object;
  std::string label;
  std::string name;
  Box bbox{};
  float area = 0;
  friend bool operator==(const Subject&, const Subject&) = default;
};

// The `portrait` job's answer: whether depth.png (and matte.png) were written.
struct PortraitAnswer {
  bool depth = false;
  bool matte = false;
  std::optional<std::string> error;
  std::optional<std::string> message;
};

// An answer line: one object, white space around it. A repeated key, a value of the wrong
// type (null `done` included) or a missing required member makes it unreadable.
std::optional<Answer> read_answer(std::string_view line);
std::optional<PortraitAnswer> read_portrait_answer(std::string_view line);

// A cache file's text; none when it cannot be read or is larger than 64 MiB.
std::optional<std::string> read_cache_file(const std::filesystem::path& path);

// The cache files: {"format":N,"faces":[...]} and {"format":N,"subjects":[...]}, read by the
// same rules; nothing when they do not read or carry another format number.
std::optional<std::vector<FaceShape>> read_faces_file(std::string_view text, std::uint32_t format);
std::optional<std::vector<Subject>> read_subjects_file(std::string_view text,
                                                       std::uint32_t format);
// Their compact forms: members in record order, landmark regions by name, f32 numbers in
// their shortest form (a non-finite one as null, which reads back as unreadable).
std::string faces_file(std::uint32_t format, const std::vector<FaceShape>& faces);
std::string subjects_file(std::uint32_t format, const std::vector<Subject>& subjects);
// The pieces they are written from, shared with the window's answers: a box as [x,y,w,h],
// and the subject list [{"index","kind","label","name","bbox","area"},...].
void write_box(std::string& out, const Box& box);
void write_subjects(std::string& out, const std::vector<Subject>& subjects);
// {"format":N,"composition":{"horizon":...,"attention":[{"bbox":[...],"confidence":...}]}}:
// read by the same rules (a missing horizon reads as none), written compactly in that order.
std::optional<Composition> read_composition_file(std::string_view text, std::uint32_t format);
std::string composition_file(std::uint32_t format, const Composition& composition);

}  // namespace lumetto::vision
