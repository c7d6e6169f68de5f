/*
 * Runs bearer_gate against header sets built in memory, with no connection involved. A table
 * covers near misses in the word, the separator, the token and the header order; two smaller tests
 * cover the header name's case and an empty token.
 */
#include "mcp/bearer_gate.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumetto::server {
namespace {

namespace http = boost::beast::http;

// 64 characters ending in "f", so the table row that puts "e" last really differs.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(BearerGate, AdmitsOnlyTheExactFirstAuthorizationValue) {
  const std::string bearer = "Bearer " + kToken;
  struct Case {
    std::string name;
    std::vector<std::string> values;  // Authorization headers in order
    bool admitted;
  };
  // The rows that swap a single byte keep the token's length, so the length check alone cannot
  // refuse them.
  const Case cases[] = {
      {"exact", {bearer}, true},
      {"first of two counts", {bearer, "Bearer wrong"}, true},
      {"no header", {}, false},
      {"one more character", {bearer + "0"}, false},
      {"one character less", {bearer.substr(0, bearer.size() - 1)}, false},
      {"last character differs", {bearer.substr(0, bearer.size() - 1) + "e"}, false},
      {"lowercase word", {"bearer " + kToken}, false},
      {"uppercase word", {"BEARER " + kToken}, false},
      {"no space", {"Bearer" + kToken}, false},
      {"tab for the space", {"Bearer\t" + kToken}, false},
      {"two spaces", {"Bearer  " + kToken}, false},
      {"prefix alone", {"Bearer "}, false},
      {"empty", {""}, false},
      {"token alone", {kToken}, false},
      {"uppercase token", {"Bearer 0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef"},
       false},
      {"byte above 0x7e after the token", {bearer + "\xc3\xa9"}, false},
      {"byte above 0x7e replacing one", {"Bearer \xff" + kToken.substr(1)}, false},
      {"DEL", {"Bearer \x7f" + kToken.substr(1)}, false},
      {"control byte", {"Bearer \x01" + kToken.substr(1)}, false},
      {"second right, first wrong", {"Bearer wrong", bearer}, false},
      {"tab inside the token", {"Bearer \t" + kToken.substr(1)}, false},
  };
  for (const Case& c : cases) {
    http::fields header;
    // Another field comes first, so the gate has to look the header up by name.
    header.set(http::field::host, "127.0.0.1");
    // insert() keeps earlier fields of the same name where set() would replace them; the rows with
    // two values need both.
    for (const std::string& v : c.values) header.insert(http::field::authorization, v);
    EXPECT_EQ(bearer_gate(header, kToken), c.admitted) << c.name;
  }
}

TEST(BearerGate, HeaderNameIsCaseInsensitive) {
  http::fields header;
  header.insert("AUTHORIZATION", "Bearer " + kToken);
  EXPECT_TRUE(bearer_gate(header, kToken));
}

// A client that sends the bare prefix must not get in when the token is empty.
TEST(BearerGate, AnEmptyTokenAdmitsNobody) {
  http::fields header;
  header.insert(http::field::authorization, "Bearer ");
  EXPECT_FALSE(bearer_gate(header, ""));
}

}  // namespace
}  // namespace lumetto::server
