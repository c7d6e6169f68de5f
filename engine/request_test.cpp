#include "engine/request.h"

#include <gtest/gtest.h>

namespace lumetto::engine::engineapp {
namespace {

TEST(DecodeRequest, ReadsMembersWithoutLetterCaseLastOneWinning) {
  auto request = decode_request(R"( {"ID": 1 ,"Method":"a","id":[ 9, "x" ],"METHOD":"engine.ping","params":{"k":2}} )");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->id, R"([9,"x"])");
  EXPECT_EQ(request->method, "engine.ping");
  EXPECT_EQ(request->params, vesk::JsonValue({{"k", 2}}));
}

TEST(DecodeRequest, RefusesWhatIsNotOneRequestObject) {
  for (const char* text : {"", "[]", "1", R"({"method":1})", R"({"jsonrpc":{}})", "{\"id\":1} x",
                           "\xEF\xBB\xBF{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"engine.ping\"}",
                           "\xEF\xBB\xBF{}"}) {
    EXPECT_FALSE(decode_request(text)) << text;
  }
}

}  // namespace
}  // namespace lumetto::engine::engineapp
