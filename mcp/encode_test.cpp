/*
 * Checks that edits encode to the expected reply text, survive a round trip and match the
 * published schema. Most inputs start as JSON text and go through the decoder, so these tests rely
 * on decoding as well as encoding. The last test writes the schema and a list of operations to
 * temporary files and runs a Node script over them, so it needs node on the path.
 */
#include "mcp/encode.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/testing/checkout.h"
#include "mcp/decode.h"

namespace lumetto {
namespace {

using Json = nlohmann::json;

// A decoding failure is recorded and gives an empty list, so the calling test carries on. The
// message is built only when the expectation fails, which is why error() may be named there.
std::vector<edit::EditOp> decoded(std::string_view text) {
  auto ops = mcp_decode::edit_ops_from_value(Json::parse(text));
  EXPECT_TRUE(ops.has_value()) << text << ": " << ops.error().message;
  return ops ? std::move(*ops) : std::vector<edit::EditOp>{};
}

// The input leaves out feather, midpoint and start, and the reply shows them filled in as 30, 50
// and 0. The positional vignette comes back as an object with named members.
TEST(ToolReply, SortedKeysWidenedNumbers) {
  auto ops =
      decoded(R"([{"op":"exposure","ev":0.06},{"op":"local","target":{"kind":"area","points":)"
              R"([[0.1,0.2,1]]},"ops":[["vignette",-20]]},{"op":"trim"}])");
  EXPECT_EQ(mcp_encode::reply_text(mcp_encode::edit_ops_to_value(ops)),
            R"([{"ev":0.05999999865889549,"op":"exposure"},{"feather":30.0,"op":"local",)"
            R"("ops":[{"amount":-20.0,"midpoint":50.0,"op":"vignette"}],"target":)"
            R"({"kind":"area","points":[[0.10000000149011612,0.20000000298023224,1.0]]}},)"
            R"({"op":"trim","start":0.0}])");
  // JSON text has no NaN, so the value is set directly on the decoded operation.
  std::get<edit::EditOp::Exposure>(ops[0].kind).ev = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(mcp_encode::reply_text(mcp_encode::edit_ops_to_value({ops[0]})),
            R"([{"ev":null,"op":"exposure"}])");
  EXPECT_EQ(mcp_encode::reply_text(mcp_encode::edit_ops_to_value({})), "[]");

  auto target = mcp_decode::target_from_value(
      Json::parse(R"({"kind":"subjects","items":[{"name":"개","index":1}]})"));
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(mcp_encode::reply_text(mcp_encode::target_to_value(*target)),
            R"({"items":[{"index":1,"name":"개"}],"kind":"subjects"})");
}

// Compares the decoded values rather than text, so defaults filled in by the first decoding must
// come through the second unchanged.
TEST(ToolReply, DecodesBackToTheSameOps) {
  const auto ops =
      decoded(R"([{"op":"hsl","band":"aqua","hue":0.3},{"op":"crop","aspect":"9:16"},)"
              R"({"op":"text","items":[{"text":"a","x":0.1,"y":0.9,"start":1}]},)"
              R"({"op":"background","keep":{"kind":"people"}},{"op":"rotate","quarter_turns":3}])");
  auto again = mcp_decode::edit_ops_from_value(mcp_encode::edit_ops_to_value(ops));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, ops);
}

TEST(EditOpsSchema, OneSharedDefinition) {
  schema::Generator generator;
  const Json ops = mcp_schema::edit_ops_schema(generator);
  EXPECT_EQ(ops, Json::parse(R"({"type":"array","items":{"$ref":"#/$defs/EditOp"}})"));
  // A second call on the same generator must give the same reference, and the count below shows
  // that the definition is still there once.
  EXPECT_EQ(mcp_schema::edit_ops_schema(generator), ops);
  ASSERT_EQ(generator.definitions().count("EditOp"), 1u);
  EXPECT_NE(generator.definitions()["EditOp"].dump().find(ops.dump()), std::string::npos)
      << "local's own ops refer back to the definition";
}

// The published schema, compiled by ajv, takes every op the decoder takes.
TEST(EditOpsSchema, ValidatorAcceptsDecodedOps) {
  const Json valid = Json::parse(R"([
    {"op":"exposure","ev":0.5},
    {"op":"vignette","amount":20},
    {"op":"hsl","band":"red","saturation":-10},
    {"op":"crop","x":0.1,"aspect":"4:5"},
    {"op":"flip","horizontal":true},
    {"op":"rotate","quarter_turns":1},
    {"op":"trim","start":1,"end":null},
    {"op":"local","target":{"kind":"faces"},"ops":[{"op":"exposure","ev":1}]},
    {"op":"background","style":"blur","keep":{"kind":"subjects","items":[{"index":0}]}},
    {"op":"text","items":[{"text":"안녕","x":0.5,"y":0.5}]},
    {"op":"mute"}
  ])");
  // Makes sure the decoder takes all eleven operations first. A later failure then points at the
  // schema or the script, not at a bad sample.
  ASSERT_EQ(decoded(valid.dump()).size(), valid.size());

  schema::Generator generator;
  const Json document = generator.document(mcp_schema::edit_ops_schema(generator));
  const auto dir = std::filesystem::temp_directory_path();
  // The process id in both names keeps test processes running side by side from overwriting each
  // other's files.
  const auto schema_path = dir / ("mcp_ops_schema_" + std::to_string(getpid()) + ".json");
  const auto cases_path = dir / ("mcp_ops_cases_" + std::to_string(getpid()) + ".json");
  // Each unnamed stream closes at the end of its statement, so both files are complete before node
  // opens them.
  std::ofstream(schema_path) << document.dump();
  std::ofstream(cases_path) << Json{{"valid", valid}, {"invalid", Json::array()}}.dump();
  // Error output is joined to standard output, so the failure message below can show both.
  const std::string command = "node " + lumetto::checkout::source_dir() + "/core/edit/schema_check.mjs '" +
                              schema_path.string() + "' '" + cases_path.string() + "' 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  // Reads until the script closes its end, so a long report cannot fill the pipe and stall it
  // before pclose waits.
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  // Removed before the result is judged, so a failed validation leaves neither file behind.
  std::filesystem::remove(schema_path);
  std::filesystem::remove(cases_path);
  // Zero means the script ran and exited normally with code 0. If the shell cannot find node, the
  // status is nonzero and the test fails too.
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace lumetto
