/*
 * Drives `RequestHandler` directly, without a transport, and checks the JSON or the error it gives
 * for each method. Most tests go through the fixture's `result` or `error`, which state whether
 * success or refusal is expected and both rest on `ask`. A test picks the protocol form through
 * `_meta` in the params or through the header argument. Many checks compare dumped text, which is
 * stable because nlohmann's default object keeps its keys sorted.
 */
#include "mcp/handler.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/library/test_support.h"
#include "core/library/uuid.h"
#include "mcp/identity.h"
#include "mcp/test_support.h"

namespace lumetto::server {
namespace {

using nlohmann::json;

class HandlerTest : public ::testing::Test {
 protected:
  // Makes a new handler for each request, so no handler state carries over between calls. Without
  // a header the recorded version is "2025-03-26", which makes the old form the default in these
  // tests.
  Answer ask(const std::string& method, json params = nullptr,
             std::optional<std::string_view> header = std::nullopt) {
    RequestHandler handler(testing::test_handles());
    return testing::run(io_, handler.handle(method, std::move(params),
                                            client_record_version(header)));
  }
  // An unexpected refusal is recorded as a failure with its message, and a null value is returned
  // so that the test can go on without reading a result that is not there.
  json result(const std::string& method, json params = nullptr,
              std::optional<std::string_view> header = std::nullopt) {
    Answer answer = ask(method, std::move(params), header);
    EXPECT_TRUE(answer) << method << ": " << (answer ? "" : answer.error().message);
    return answer ? *answer : json();
  }
  // The mirror of `result`: an unexpected success gives a default error with code 0, which then
  // fails the caller's check of the code as well.
  RpcError error(const std::string& method, json params = nullptr,
                 std::optional<std::string_view> header = std::nullopt) {
    Answer answer = ask(method, std::move(params), header);
    EXPECT_FALSE(answer) << method;
    return answer ? RpcError{} : answer.error();
  }

  boost::asio::io_context io_;
};

// The smallest `_meta` that passes the new-form check. The keys are written out as literals, so a
// changed constant in the handler would make these tests fail.
json new_form_meta() {
  return {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
          {"io.modelcontextprotocol/clientCapabilities", json::object()}};
}

// "2026-07-28" is a known version and still gets "2025-11-25", just like the unknown "2027-01-01"
// and "latest".
TEST_F(HandlerTest, InitializeNeverSettlesOnTheNewForm) {
  const struct {
    json asked;
    std::string answered;
  } cases[] = {{"2024-11-05", "2024-11-05"}, {"2025-03-26", "2025-03-26"},
               {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"},
               {"2026-07-28", "2025-11-25"}, {"2027-01-01", "2025-11-25"},
               {"latest", "2025-11-25"},     {nullptr, "2025-11-25"}};
  for (const auto& c : cases) {
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}};
    // The null case stands for a client that leaves the member out, so it is not sent as null.
    if (!c.asked.is_null()) params["protocolVersion"] = c.asked;
    json answer = result("initialize", params);
    // Comparing the whole object shows that initialize changes nothing in the identity but the
    // version.
    json expected = server_identity();
    expected["protocolVersion"] = c.answered;
    EXPECT_EQ(answer, expected) << c.asked;
  }
  // Its _meta is not checked either.
  json params = {{"protocolVersion", "2025-06-18"},
                 {"_meta", {{"io.modelcontextprotocol/protocolVersion", "1999-01-01"}}}};
  EXPECT_EQ(result("initialize", params)["protocolVersion"], "2025-06-18");
}

TEST_F(HandlerTest, IdentityIsExactlyNameVersionAndTools) {
  json identity = server_identity();
  EXPECT_EQ(identity["serverInfo"].dump(), R"({"name":"lumetto","version":"0.1.0"})");
  EXPECT_EQ(identity["capabilities"].dump(), R"({"tools":{}})");
  EXPECT_EQ(identity["protocolVersion"], "2026-07-28");
  // The fourth member is `instructions`, whose text is not pinned here.
  EXPECT_EQ(identity.size(), 4u);
}

// An old header, no header and a header with an unprintable byte all lead to the old form, where
// ping gets an empty object.
TEST_F(HandlerTest, PingByEra) {
  EXPECT_EQ(result("ping", nullptr, "2025-06-18"), json::object());
  EXPECT_EQ(result("ping"), json::object());
  // The hex escape ends at the v, which is no hex digit, so the header holds the single byte 0x01
  // between the two words.
  EXPECT_EQ(result("ping", json::object(), "not\x01visible"), json::object());
  // `_meta` is complete here, so the refusal comes from ping itself; an incomplete one would give
  // -32602 instead.
  RpcError refused = error("ping", {{"_meta", new_form_meta()}}, "2026-07-28");
  EXPECT_EQ(refused.code, -32601);
  EXPECT_EQ(refused.message, "ping");
  EXPECT_FALSE(refused.data);
}

TEST_F(HandlerTest, UnknownVersionInMetaIsRefusedWithTheKnownOnes) {
  // "no/such" shows the order of the checks: were the method looked up first, it would give
  // -32601. "2025-01-01" lies between two known versions, so being in the list counts, not being
  // in range.
  for (const char* method : {"ping", "tools/list", "server/discover", "no/such"}) {
    RpcError refused =
        error(method, {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-01-01"}}}});
    EXPECT_EQ(refused.code, -32022) << method;
    EXPECT_EQ(refused.message, "Unsupported protocol version");
    ASSERT_TRUE(refused.data);
    EXPECT_EQ(refused.data->dump(),
              R"({"requested":"2025-01-01","supported":["2024-11-05","2025-03-26",)"
              R"("2025-06-18","2025-11-25","2026-07-28"]})");
  }
  // A version that is not a string counts as absent.
  EXPECT_EQ(result("ping", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", 5}}}}),
            json::object());
}

// No header is passed, so `_meta` and the method alone bring on the check. The message lists the
// version key before the capabilities key, and a capabilities value that is present but not an
// object, such as "all", is reported like a missing one.
TEST_F(HandlerTest, MetaMustCarryBothKeysForDiscoverAndTheNewForm) {
  const std::string prefix = "request _meta is missing or has malformed required fields: ";
  const struct {
    std::string method;
    json params;
    std::string keys;
  } cases[] = {
      {"server/discover",
       {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}},
       "io.modelcontextprotocol/clientCapabilities"},
      {"server/discover", nullptr,
       "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"},
      {"tools/list",
       {{"_meta",
         {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
          {"io.modelcontextprotocol/clientCapabilities", "all"}}}},
       "io.modelcontextprotocol/clientCapabilities"},
  };
  for (const auto& c : cases) {
    RpcError refused = error(c.method, c.params);
    EXPECT_EQ(refused.code, -32602);
    EXPECT_EQ(refused.message, prefix + c.keys);
    EXPECT_FALSE(refused.data);
  }
}

TEST_F(HandlerTest, DiscoverAnswersTheVersionsAndTheIdentity) {
  json answer = result("server/discover", {{"_meta", new_form_meta()}});
  json identity = server_identity();
  EXPECT_EQ(answer["supportedVersions"],
            json({"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}));
  EXPECT_EQ(answer["capabilities"], identity["capabilities"]);
  EXPECT_EQ(answer["serverInfo"], identity["serverInfo"]);
  EXPECT_EQ(answer["instructions"], identity["instructions"]);
  EXPECT_EQ(answer["resultType"], "complete");
  // The identity has this member, but discover copies only three members out of it and gives the
  // version list instead.
  EXPECT_FALSE(answer.contains("protocolVersion"));
}

TEST_F(HandlerTest, OfferedNothingButTools) {
  EXPECT_EQ(result("prompts/list").dump(), R"({"prompts":[]})");
  EXPECT_EQ(result("resources/list").dump(), R"({"resources":[]})");
  EXPECT_EQ(result("resources/templates/list").dump(), R"({"resourceTemplates":[]})");
  EXPECT_EQ(result("completion/complete").dump(), R"({"completion":{"values":[]}})");
  // "Tools/list" differs from a served method only in case, which shows that names are matched
  // exactly. The message is the bare method name.
  for (const char* method :
       {"logging/setLevel", "prompts/get", "resources/read", "resources/subscribe",
        "resources/unsubscribe", "subscriptions/listen", "tasks/get", "tasks/update",
        "tasks/cancel", "skills/list", "skills/get", "resources/directory/read", "Tools/list",
        "made/up"}) {
    RpcError refused = error(method);
    EXPECT_EQ(refused.code, -32601);
    EXPECT_EQ(refused.message, method);
    EXPECT_FALSE(refused.data);
  }
}

// The cursor is ignored: all 27 tools come back in one answer.
TEST_F(HandlerTest, ToolsListIsSortedInOnePage) {
  json answer = result("tools/list", {{"cursor", "abc"}}, "2025-06-18");
  const json& tools = answer["tools"];
  ASSERT_EQ(tools.size(), 27u);
  EXPECT_EQ(tools.front()["name"], "add_to_album");
  EXPECT_EQ(tools.back()["name"], "transcribe_video");
  // Strictly less, so a name listed twice would fail as well as one out of order.
  for (std::size_t i = 1; i < tools.size(); ++i) {
    EXPECT_LT(tools[i - 1]["name"].get<std::string>(), tools[i]["name"].get<std::string>());
  }
  // A name sorts before a longer one that it begins. Adding a tool shifts these positions, the
  // count above and the index used in GetToolGivesTheListedDefinition.
  EXPECT_EQ(tools[2]["name"], "apply_edits");
  EXPECT_EQ(tools[3]["name"], "apply_edits_batch");
  EXPECT_EQ(answer.size(), 1u);  // no nextCursor, no new-form members
}

TEST_F(HandlerTest, NewFormResultsCarryTheirMembers) {
  json listed = result("tools/list", {{"_meta", new_form_meta()}});
  EXPECT_EQ(listed["ttlMs"], 0);
  EXPECT_EQ(listed["cacheScope"], "public");
  EXPECT_EQ(listed["resultType"], "complete");
  // A refused call: its result needs no library.
  json called = result("tools/call", {{"_meta", new_form_meta()},
                                      {"name", "get_photo"}});
  EXPECT_EQ(called["resultType"], "complete");

  json old = result("tools/call", {{"name", "get_photo"}}, "2025-06-18");
  EXPECT_FALSE(old.contains("resultType"));
  EXPECT_EQ(old["isError"], true);
}

TEST_F(HandlerTest, ToolsAreCalledByExactName) {
  // Wrong case, a trailing space, a number and no name at all. The arguments are the same ones
  // that reach the tool further down, so only the name can be at fault.
  for (json name : {json("Apply_edits"), json("apply_edits "), json(7), json()}) {
    json params = {{"arguments", {{"asset_id", "a"}, {"note", "n"}}}};
    if (!name.is_null()) params["name"] = name;
    RpcError refused = error("tools/call", params);
    EXPECT_EQ(refused.code, -32602) << name;
    EXPECT_EQ(refused.message, "tool not found");
    EXPECT_FALSE(refused.data);
  }
  // This text lacks the deserialize prefix, so the tool itself returned it as an error result;
  // `tools_call` did not convert it.
  json reached = result("tools/call", {{"name", "apply_edits"},
                                       {"arguments", {{"asset_id", "a"}, {"note", "n"}}}});
  EXPECT_EQ(reached.dump(),
            R"({"content":[{"text":"nothing to apply: give ops, a preset, or both","type":"text"}],)"
            R"("isError":true})");
}

// The caller sees a successful RPC answer with `isError` set, and the message keeps its prefix.
TEST_F(HandlerTest, ArgumentRefusalIsAnErrorResult) {
  json refused = result("tools/call", {{"name", "apply_edits"},
                                       {"arguments", {{"asset_id", "a"}}}});
  EXPECT_EQ(refused.dump(),
            R"({"content":[{"text":"failed to deserialize parameters: missing field `note`",)"
            R"("type":"text"}],"isError":true})");
  json no_arguments = result("tools/call", {{"name", "get_photo"}});
  EXPECT_EQ(no_arguments["content"][0]["text"],
            "failed to deserialize parameters: missing field `asset_id`");
}

TEST_F(HandlerTest, NullArgumentsAreNoArguments) {
  // Three of these tools have to succeed, so the handler needs a real library, here with one photo
  // in it.
  library::testing::TempDir dir;
  Handles handles = testing::test_handles();
  handles.library = library::testing::open_library(dir.path());
  library::testing::AssetRow photo;
  photo.id = library::new_uuid_v4();
  library::testing::insert_asset(*handles.library, photo);
  RequestHandler handler(handles);
  // Tools without arguments, with optional ones only, and with a required one.
  for (const char* tool : {"list_albums", "list_presets", "list_photos", "get_photo"}) {
    // nullopt leaves `arguments` out, while an optional holding JSON null sends the member as
    // null; the test depends on that difference.
    auto call = [&](std::optional<json> arguments) {
      json params = {{"name", tool}};
      if (arguments) params["arguments"] = *arguments;
      Answer answer = testing::run(io_, handler.handle("tools/call", params, "2025-11-25"));
      EXPECT_TRUE(answer) << tool;
      return answer ? *answer : json();
    };
    const json absent = call(std::nullopt);
    EXPECT_EQ(call(json(nullptr)), absent) << tool;
    EXPECT_EQ(call(json::object()), absent) << tool;
    // Equal answers alone could be equal failures, so this also checks that get_photo, the one
    // with a required argument, is the only one refused. A success may leave `isError` out, hence
    // the default.
    EXPECT_EQ(absent.value("isError", false), std::string_view(tool) == "get_photo") << absent;
  }
}

// The id comes back with the type it had, number or string, and `data` is written only for the
// error that has it.
TEST_F(HandlerTest, ResponseObjects) {
  EXPECT_EQ(response(7, json::object()).dump(), R"({"id":7,"jsonrpc":"2.0","result":{}})");
  Answer refused = fail(RpcError{-32022, "Unsupported protocol version", json{{"a", 1}}});
  EXPECT_EQ(response("x", refused).dump(),
            R"({"error":{"code":-32022,"data":{"a":1},"message":"Unsupported protocol version"},)"
            R"("id":"x","jsonrpc":"2.0"})");
}

TEST_F(HandlerTest, GetToolGivesTheListedDefinition) {
  RequestHandler handler(testing::test_handles());
  json listed = result("tools/list");
  // Index 7 is the place of "erase" in the sorted listing.
  EXPECT_EQ(handler.get_tool("erase"), listed["tools"][7]);
  EXPECT_FALSE(handler.get_tool("Erase"));
}

}  // namespace
}  // namespace lumetto::server
