/*
 * Assembles JSON Schema as plain `Json` values. Builder functions receive a Generator, register
 * named types through `reference` and compose the rest from the basic schemas, Record,
 * `enum_schema` and the tagged helpers. `document` copies the definitions gathered so far into the
 * root, so it has to run after the builders. The contract passes from the Generator into each
 * Record, where it decides whether fields with defaults are required.
 */
#include "core/edit/schema.h"

#include <algorithm>
#include <utility>

namespace lumetto::schema {

Generator::Generator(Contract contract, std::string definitions_path)
    : contract_(contract), path_(std::move(definitions_path)) {}

// The name enters `building_` before `build` runs, so a type that refers to itself gets the "$ref"
// back instead of recursing without end. A builder called directly is not marked this way, so a
// reference to its own name inside it builds the type once more and registers that copy.
Json Generator::reference(const std::string& name, Builder build) {
  if (!definitions_.contains(name) && !building_.contains(name)) {
    building_.insert(name);
    Json built = build(*this);
    building_.erase(name);
    definitions_[name] = std::move(built);
  }
  return Json{{"$ref", "#" + path_ + "/" + name}};
}

Json Generator::document(Json root) const {
  // The "$ref" strings use the same `path_`, so they resolve to this place. A non-empty JSON
  // pointer must start with "/", otherwise the library throws.
  root[Json::json_pointer(path_)] = definitions_;
  return root;
}

Json f32_schema() { return {{"type", "number"}, {"format", "float"}}; }

Json u8_schema() {
  return {{"type", "integer"}, {"format", "uint8"}, {"minimum", 0}, {"maximum", 255}};
}

Json u32_schema() { return {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}}; }

Json bool_schema() { return {{"type", "boolean"}}; }

Json string_schema() { return {{"type", "string"}}; }

Json f32_list_schema(int length) {
  return {{"type", "array"}, {"items", f32_schema()}, {"minItems", length}, {"maxItems", length}};
}

Json array_schema(Json items) { return {{"type", "array"}, {"items", std::move(items)}}; }

namespace {

// Looks for the type name "null", which is a string and not a JSON null. A schema with another key
// beside "anyOf" does not count and gets wrapped.
bool admits_null_already(const Json& schema) {
  if (schema.size() != 1 || !schema.contains("anyOf")) {
    return false;
  }
  for (const Json& option : schema["anyOf"]) {
    const Json* type = option.contains("type") ? &option["type"] : nullptr;
    if (type && (*type == "null" || (type->is_array() && std::find(type->begin(), type->end(),
                                                                   Json("null")) != type->end()))) {
      return true;
    }
  }
  return false;
}

void append_null(Json& list) {
  if (std::find(list.begin(), list.end(), Json(nullptr)) == list.end()) {
    list.push_back(nullptr);
  }
}

}  // namespace

Json optional_schema(Json inner) {
  if (admits_null_already(inner)) {
    return inner;
  }
  // These keywords constrain the value on their own, so null would still be rejected if only a
  // "type" were widened beside them. Wrapping keeps them intact as one alternative.
  for (const char* key : {"$ref", "anyOf", "oneOf", "allOf", "if"}) {
    if (inner.contains(key)) {
      return {{"anyOf", Json::array({std::move(inner), {{"type", "null"}}})}};
    }
  }
  if (inner.contains("type")) {
    Json& type = inner["type"];
    if (type.is_string() && type != "null") {
      type = Json::array({type, "null"});
    } else if (type.is_array() && std::find(type.begin(), type.end(), Json("null")) == type.end()) {
      type.push_back("null");
    }
  }
  // Null has to pass "const" or "enum" as well as "type", so const "a" turns into enum ["a",
  // null].
  if (inner.contains("const")) {
    Json value = inner["const"];
    inner.erase("const");
    inner["enum"] = Json::array({std::move(value), nullptr});
  } else if (inner.contains("enum")) {
    append_null(inner["enum"]);
  }
  return inner;
}

Record::Record(const Generator& generator) : contract_(generator.contract()) {}

Record& Record::add(std::string_view key, Json schema, std::string_view description,
                    bool required) {
  if (!description.empty()) {
    schema["description"] = description;
  }
  // `Json` objects sort their keys, so the declared order survives in `required_` and not in the
  // properties.
  properties_[std::string(key)] = std::move(schema);
  if (required) {
    required_.emplace_back(key);
  }
  return *this;
}

Record& Record::required(std::string_view key, Json schema, std::string_view description) {
  return add(key, std::move(schema), description, true);
}

Record& Record::defaulted(std::string_view key, Json schema, Json default_value,
                          std::string_view description) {
  schema["default"] = std::move(default_value);
  return add(key, std::move(schema), description, contract_ == Contract::Writing);
}

Record& Record::optional(std::string_view key, Json inner, std::string_view description) {
  // The description is added after the wrapping, so for a reference it sits beside "anyOf" and not
  // inside it.
  return add(key, optional_schema(std::move(inner)), description, false);
}

Json Record::finish(std::string_view description) {
  // Moves the properties out, so a Record can be finished once.
  Json schema = {{"type", "object"}, {"properties", std::move(properties_)}};
  if (!required_.empty()) {
    schema["required"] = required_;
  }
  if (!description.empty()) {
    schema["description"] = description;
  }
  return schema;
}

// Values without a description share one enum, placed first; each described value becomes a
// "const" alternative after it. A plain "rect" and a described "ellipse" give a oneOf of two,
// while plain values alone give a simple enum.
Json enum_schema(const std::vector<EnumValue>& values, std::string_view description) {
  Json plain = Json::array();
  Json described = Json::array();
  for (const EnumValue& value : values) {
    if (value.description.empty()) {
      plain.push_back(value.name);
    } else {
      described.push_back(
          {{"type", "string"}, {"const", value.name}, {"description", value.description}});
    }
  }
  Json plain_schema = {{"type", "string"}, {"enum", std::move(plain)}};
  Json schema;
  if (described.empty()) {
    schema = std::move(plain_schema);
  } else {
    Json options = Json::array();
    if (!plain_schema["enum"].empty()) {
      options.push_back(std::move(plain_schema));
    }
    for (Json& option : described) {
      options.push_back(std::move(option));
    }
    schema = {{"oneOf", std::move(options)}};
  }
  if (!description.empty()) {
    schema["description"] = description;
  }
  return schema;
}

Json tagged_variant(Json record, std::string_view tag_key, std::string_view tag,
                    std::string_view description) {
  // The "null" type is overwritten by the next line, so a variant without fields ends up as an
  // object with just its tag.
  Json schema = record.is_null() ? Json{{"type", "null"}} : std::move(record);
  schema["type"] = "object";
  schema["properties"][std::string(tag_key)] = {{"type", "string"}, {"const", tag}};
  Json required = Json::array({tag_key});
  if (schema.contains("required")) {
    for (Json& key : schema["required"]) {
      // Skips a tag the record already lists, which keeps "required" free of duplicates.
      if (key != tag_key) {
        required.push_back(std::move(key));
      }
    }
  }
  schema["required"] = std::move(required);
  schema["description"] = description;
  return schema;
}

Json tagged_union(std::vector<Json> variants, std::string_view description) {
  return {{"oneOf", std::move(variants)}, {"description", description}};
}

}  // namespace lumetto::schema
