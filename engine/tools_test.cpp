/*
 * Drives the MCP client against two test servers: RealToolServer, and SdkToolServer, which also
 * records the requests it receives. The tests open their sessions through connected(), check the
 * instructions and tool list read at that time, then make calls and look at the text, pictures and
 * error flag. The parameterised test runs once for each reply form and reads the recorded requests
 * at the end, so a call added to it also has to satisfy those header checks.
 */
#include "engine/tools.h"

#include <gtest/gtest.h>

#include "engine/test_support.h"
#include "engine/text.h"

namespace lumetto::engine::tools {
namespace {

using engine::testing::RealToolServer;
using engine::testing::SdkToolServer;
using vesk::JsonValue;

// A failed connection is recorded as a test failure and comes back as null, so callers assert the
// pointer before using it. The 30 seconds apply to connecting; later calls pass contexts of their
// own.
std::shared_ptr<Session> connected(const std::string& url, const std::string& token) {
  auto session = Connect(vesk::Context().with_timeout(std::chrono::seconds(30)), url, token);
  if (!session) ADD_FAILURE() << session.error().text();
  return session ? *session : nullptr;
}

TEST(McpClientRealServer, ListsTheToolsReadsInstructionsAndCallsListPhotos) {
  RealToolServer server;
  auto session = connected(server.url(), server.token());
  ASSERT_TRUE(session);
  EXPECT_FALSE(session->Instructions().empty());
  // An exact count, so adding or removing a server tool means changing this number.
  ASSERT_EQ(session->Tools().size(), 27u);
  const Tool* list_photos = nullptr;
  for (const Tool& tool : session->Tools()) {
    if (tool.Name == "list_photos") list_photos = &tool;
    EXPECT_FALSE(tool.Description.empty()) << tool.Name;
    EXPECT_EQ(vesk::parse_json(tool.Parameters)->value("type", ""), "object") << tool.Name;
  }
  ASSERT_NE(list_photos, nullptr);

  auto listed = session->Call(vesk::Context(), "list_photos", "{}");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_FALSE(listed->IsError);
  EXPECT_NE(listed->Text.find("a.jpg"), std::string::npos) << listed->Text;
  EXPECT_NE(listed->Text.find("b.jpg"), std::string::npos);
  auto no_arguments = session->Call(vesk::Context(), "list_photos", "null");
  ASSERT_TRUE(no_arguments) << no_arguments.error().text();
  EXPECT_EQ(no_arguments->Text, listed->Text);

  // An unknown tool makes the call itself fail, whereas a tool that reports a failure gives a
  // Result with IsError set, as "fails" shows in the next test.
  auto unknown = session->Call(vesk::Context(), "no_such_tool", "{}");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "calling \"tools/call\": tool not found");
  EXPECT_FALSE(session->Close());
}

TEST(McpClientRealServer, RefusesAWrongTokenAndAnEmptyEndpoint) {
  RealToolServer server;
  auto refused = Connect(vesk::Context(), server.url(), "wrong-token");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("401"), std::string::npos) << refused.error().text();
  EXPECT_EQ(refused.error().text().find("wrong-token"), std::string::npos);
  // Each pair leaves one value empty. The second has a well-formed address, so its message shows
  // that the empty token alone is enough to refuse.
  for (auto [url, token] : {std::pair{"", "t"}, std::pair{"http://127.0.0.1:1/mcp", ""}}) {
    auto not_ready = Connect(vesk::Context(), url, token);
    ASSERT_FALSE(not_ready);
    EXPECT_EQ(not_ready.error().text(), "the app's photo tools are not ready");
  }
}

class McpClientSdkServer : public ::testing::TestWithParam<std::string> {};

TEST_P(McpClientSdkServer, ReadsBothReplyFormsAndShapesResults) {
  SdkToolServer server("sdk-token-123456", GetParam());
  auto session = connected(server.url(), "sdk-token-123456");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->Instructions(), "Use the fake tools.");
  ASSERT_EQ(session->Tools().size(), 8u);
  EXPECT_EQ(session->Tools()[0].Name, "pictures");
  EXPECT_EQ(session->Tools()[1].Parameters,
            R"({"properties":{"n":{"type":"integer"}},"required":["n"],"type":"object"})");
  EXPECT_EQ(session->Tools()[2].Name, "bare");
  // Schemas are compared as text, so key order counts: this one has type first, the one above has
  // it last.
  EXPECT_EQ(session->Tools()[2].Parameters, R"({"type":"object","properties":{}})");

  auto pictures = session->Call(vesk::Context(), "pictures", "{}");
  ASSERT_TRUE(pictures) << pictures.error().text();
  EXPECT_EQ(pictures->Text, "a\nb");
  ASSERT_EQ(pictures->Images.size(), 1u);
  EXPECT_EQ(pictures->Images[0].MediaType, "image/jpeg");
  // The length is given because the fifth byte is zero; a plain C string would end after four.
  EXPECT_EQ(pictures->Images[0].Data, std::string("\xff\xd8\xff\xe0\x00\x10JFIF\xff\xd9", 12));
  EXPECT_FALSE(pictures->IsError);

  auto cut = session->Call(vesk::Context(), "long", R"({"n":30000})");
  ASSERT_TRUE(cut) << cut.error().text();
  // 24000 code points are kept and the marker adds 19: a line break and the 18 characters of "[the
  // rest was cut]". A text of exactly 24000 gets no marker.
  EXPECT_EQ(code_points(cut->Text), 24019u);
  EXPECT_TRUE(cut->Text.ends_with("가\n[the rest was cut]"));
  auto whole = session->Call(vesk::Context(), "long", R"({"n":24000})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(code_points(whole->Text), 24000u);

  auto failed = session->Call(vesk::Context(), "fails", "");
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->IsError);
  EXPECT_EQ(failed->Text, "the photo is gone");

  // Taken before the refused calls, so an unchanged count afterwards proves that they stopped in
  // the client. The first two inputs are valid JSON but not objects; the third does not parse.
  const std::size_t before = server.requests().size();
  for (const char* bad : {"[1,2]", "\"x\"", "{"}) {
    SCOPED_TRACE(bad);
    auto refused = session->Call(vesk::Context(), "pictures", bad);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->IsError);
    EXPECT_TRUE(refused->Text.starts_with("the arguments are not a JSON object: ")) << refused->Text;
    EXPECT_TRUE(refused->Images.empty());
  }
  EXPECT_EQ(server.requests().size(), before);  // nothing sent

  auto echoed = session->Call(vesk::Context(), "echo", R"({"b":1.50,"a":"<&>"})");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*vesk::parse_json(echoed->Text), *vesk::parse_json(R"({"a":"<&>","b":1.5})"));

  auto huge = session->Call(vesk::Context(), "huge", "{}");
  ASSERT_FALSE(huge);

  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests[0]["rpc"], "initialize");
  // The protocol version is settled by the reply to initialize, so that request names none and the
  // later ones must.
  EXPECT_TRUE(requests[0]["version"].is_null());
  EXPECT_EQ(requests[1]["rpc"], "notifications/initialized");
  EXPECT_EQ(requests[2]["rpc"], "tools/list");
  for (const JsonValue& request : requests) {
    EXPECT_EQ(request["http"], "POST");  // no listening stream
    EXPECT_EQ(request["authorization"], "Bearer sdk-token-123456");
    EXPECT_TRUE(request["origin"].is_null());
    EXPECT_EQ(request["accept"], "application/json, text/event-stream");
    if (request["rpc"] != "initialize") {
      EXPECT_EQ(request["version"], "2025-11-25");
    }
  }
  EXPECT_FALSE(session->Close());
}

INSTANTIATE_TEST_SUITE_P(ReplyForms, McpClientSdkServer, ::testing::Values("json", "sse"));

}  // namespace
}  // namespace lumetto::engine::tools
