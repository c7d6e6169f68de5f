// A small JSON Schema generator. Named types are built once per generator,
// collected under a definitions path and reached through "$ref", also from
// inside their own schema.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumetto::schema {

using Json = nlohmann::json;

// Reading describes what is accepted (fields with defaults may be left out);
// writing describes what is produced (they are always there).
enum class Contract { Reading, Writing };

class Generator {
 public:
  using Builder = Json (*)(Generator&);

  explicit Generator(Contract contract = Contract::Reading,
                     std::string definitions_path = "/$defs");

  Contract contract() const { return contract_; }

  // {"$ref": "#<path>/<name>"}. The first use builds the type with `build` and
  // registers it; a use while it is being built only refers to it.
  Json reference(const std::string& name, Builder build);

  // Every registered schema, by definition name.
  const Json& definitions() const { return definitions_; }

  // `root` with the definitions placed at the definitions path.
  Json document(Json root) const;

 private:
  Contract contract_;
  std::string path_;
  Json definitions_ = Json::object();
  std::set<std::string, std::less<>> building_;
};

// Inline schemas of the basic values.
Json f32_schema();
Json u8_schema();
Json u32_schema();
Json bool_schema();
Json string_schema();
Json f32_list_schema(int length);  // a fixed-length list of f32 (pair, triple, quad)
Json array_schema(Json items);
// The schema made to admit null as well.
Json optional_schema(Json inner);

// A record: fields in declared order, then the record's own description.
class Record {
 public:
  explicit Record(const Generator& generator);

  Record& required(std::string_view key, Json schema, std::string_view description = {});
  // Required only for writing.
  Record& defaulted(std::string_view key, Json schema, Json default_value,
                    std::string_view description = {});
  // Never required; admits null.
  Record& optional(std::string_view key, Json inner, std::string_view description = {});

  Json finish(std::string_view description = {});

 private:
  Record& add(std::string_view key, Json schema, std::string_view description, bool required);

  Contract contract_;
  Json properties_ = Json::object();
  std::vector<std::string> required_;
};

// An enumeration value, with a description or without one.
struct EnumValue {
  std::string_view name;
  std::string_view description = {};
};
Json enum_schema(const std::vector<EnumValue>& values, std::string_view description = {});

// One variant of a tagged union: its record (or no fields: pass null) with the
// tag property first in "required".
Json tagged_variant(Json record, std::string_view tag_key, std::string_view tag,
                    std::string_view description);
Json tagged_union(std::vector<Json> variants, std::string_view description);

}  // namespace lumetto::schema
