#include "mcp/bridge/bridge.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/write.h"

namespace lumetto::bridge {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(BridgeMessage, IsReSerialisedCompactWithSortedMembers) {
  struct Case {
    std::string in;
    std::string out;  // empty: does not parse
  };
  const std::vector<Case> cases = {
      {R"({"z":1,"a":{"y":[1.0,10,1e3],"b":-0},"m":"é\u0001\/"})",
       "{\"a\":{\"b\":-0.0,\"y\":[1.0,10,1000.0]},\"m\":\"é\\u0001/\",\"z\":1}"},
      {R"( {"id":1,"id":2} )", R"({"id":2})"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"\"x\"\t\r\n", R"("x")"},
      {nested(127), nested(127)},
      {nested(128), ""},
      {"", ""},
      {"   ", ""},
      {"not json", ""},
      {R"({"id":1} x)", ""},
      {R"({"id":1}{"id":2})", ""},
  };
  for (const Case& c : cases) {
    const auto value = parse_message(c.in);
    if (c.out.empty()) {
      EXPECT_FALSE(value) << c.in;
    } else {
      ASSERT_TRUE(value) << c.in;
      EXPECT_EQ(json::to_text(*value), c.out) << c.in;
    }
  }
}

TEST(BridgeEventStream, TakesEachDataLineAlone) {
  const std::string body =
      "event: message\r\n"
      "id: 7\n"
      "data: {\"id\":1}\r\n"
      "Data: {\"id\":2}\n"
      " data: {\"id\":3}\n"
      ": comment\n"
      "data:{\"id\":\n"
      "data:   \n"
      "data:\t\xE3\x80\x80{\"id\":4}\xC2\xA0\r\n"
      "data: a\rb\n"
      "\n"
      "data: last";
  const std::vector<std::string> expected = {
      "{\"id\":1}", "{\"id\":", "", "{\"id\":4}", "a\rb", "last"};
  EXPECT_EQ(data_payloads(body), expected);
  EXPECT_TRUE(data_payloads("").empty());
}

TEST(BridgeStatus, HasTheStandardReasonPhrase) {
  const std::vector<std::pair<int, std::string>> cases = {
      {401, "401 Unauthorized"},
      {400, "400 Bad Request"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {302, "302 Found"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status_text(status), text);
}

}  // namespace
}  // namespace lumetto::bridge
