#include "utils/envelope.h"

#include <gtest/gtest.h>

#include "utils/json.h"

namespace utils {
namespace {

TEST(Envelope, ResponseEncoding) {
  struct Case {
    const char* name;
    MessageResponse response;
    std::string json;
  };
  MessageResponse unknownPlugin = errorResponse(400, "this plugin not exists.");
  unknownPlugin.Action = "Plugin.GetVersion";
  unknownPlugin.Nonce = -5;
  unknownPlugin.IPAddress = "192.168.0.10";
  unknownPlugin.MacAddress = "00:1a:2b:3c:4d:5e";

  MessageResponse versions;
  versions.Action = "Plugin.GetVersion";
  versions.Content = Versions{"2.0.0", "2.0.0", ""};
  versions.Nonce = 7;
  versions.IPAddress = "";
  versions.MacAddress = "";

  MessageResponse listAndHash;
  listAndHash.Content = std::vector<std::string>{"a<b", "c"};
  listAndHash.Hash = "h&1";

  MessageResponse text;
  text.Content = std::string("ok");

  const Case cases[] = {
      {"nothing set", MessageResponse{}, R"({"action":"","error":{},"hash":"","nonce":0})"},
      {"unknown plugin", unknownPlugin,
       R"({"action":"Plugin.GetVersion","error":{"id":400,"message":"this plugin not exists."},"hash":"",)"
       R"("nonce":-5,"ip_address":"192.168.0.10","mac_address":"00:1a:2b:3c:4d:5e"})"},
      {"versions", versions,
       R"({"action":"Plugin.GetVersion","content":{"mirelok":"2.0.0","plugin":"2.0.0"},"error":{},"hash":"",)"
       R"("nonce":7,"ip_address":"","mac_address":""})"},
      {"list content", listAndHash, R"({"action":"","content":["a\u003cb","c"],"error":{},"hash":"h\u00261","nonce":0})"},
      {"text content", text, R"({"action":"","content":"ok","error":{},"hash":"","nonce":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(*ToJSON(c.response), c.json) << c.name;
}

TEST(Envelope, VersionsLeaveOutEmptyMembers) {
  EXPECT_EQ(*ToJSON(Versions{"2.0.0", "2.0.0", ""}), R"({"mirelok":"2.0.0","plugin":"2.0.0"})");
  EXPECT_EQ(*ToJSON(Versions{"2.0.0", "2.0.0", "1.2.8"}), R"({"mirelok":"2.0.0","plugin":"2.0.0","dravik":"1.2.8"})");
  EXPECT_EQ(*ToJSON(Versions{}), "{}");
}

TEST(Envelope, ContentCanBeAmendedThroughItsType) {
  MessageResponse response;
  response.Content = Versions{"", "2.0.0", "1.2.8"};
  auto* versions = response.Content.get<Versions>();
  ASSERT_NE(versions, nullptr);
  versions->Mirelok = "2.0.0";
  EXPECT_EQ(*ToJSON(response),
            R"({"action":"","content":{"mirelok":"2.0.0","plugin":"2.0.0","dravik":"1.2.8"},"error":{},"hash":"","nonce":0})");
}

TEST(Envelope, RequestDecoding) {
  MessageRequest request;
  ASSERT_TRUE(FromJSON(R"({"ACTION":"Plugin.GetVersion","Plugin":"listener-finger","nonce":9223372036854775807,)"
                       R"("content":"{\"a\":1}","Hash":"h","i18n":"pt-BR","version":"1","IP_ADDRESS":"6.6.6.6",)"
                       R"("extra":[1,{"x":null}]})",
                       &request));
  EXPECT_EQ(request.Action, "Plugin.GetVersion");
  EXPECT_EQ(request.Plugin, "listener-finger");
  EXPECT_EQ(request.Nonce, 9223372036854775807);
  EXPECT_EQ(request.Content, R"({"a":1})");
  EXPECT_EQ(request.Hash, "h");
  EXPECT_EQ(request.I18n, "pt-BR");
  EXPECT_EQ(request.Version, "1");
  EXPECT_EQ(request.IPAddress, "6.6.6.6");
  EXPECT_FALSE(request.MacAddress);

  MessageRequest empty;
  ASSERT_TRUE(FromJSON(R"({"action":null,"nonce":null,"ip_address":null})", &empty));
  EXPECT_EQ(empty.Action, "");
  EXPECT_EQ(empty.Nonce, 0);
  EXPECT_FALSE(empty.IPAddress);
}

TEST(Envelope, RequestDecodingFailures) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"nonce":1.5})", "json: cannot unmarshal number 1.5 into field MessageRequest.nonce of type int64"},
      {R"({"nonce":"17"})", "json: cannot unmarshal string into field MessageRequest.nonce of type int64"},
      {R"({"nonce":1e3})", "json: cannot unmarshal number 1e3 into field MessageRequest.nonce of type int64"},
      {R"({"nonce":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field MessageRequest.nonce of type int64"},
      {R"({"content":{"a":1}})", "json: cannot unmarshal object into field MessageRequest.content of type string"},
      {R"({"plugin":["listener-crypto"]})", "json: cannot unmarshal array into field MessageRequest.plugin of type string"},
      {R"({"mac_address":false})", "json: cannot unmarshal bool into field MessageRequest.mac_address of type string"},
      {R"({"plugin":"jnlp"}{"plugin":"jnlp"})", "invalid character '{' after top-level value"},
      {R"({"plugin":"jnlp"})" "\n,", "invalid character ',' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    MessageRequest request;
    request.Plugin = "before";
    const auto result = FromJSON(c.json, &request);
    ASSERT_FALSE(result) << c.json;
    EXPECT_EQ(result.error(), c.error) << c.json;
    EXPECT_EQ(request.Plugin, "before");
  }
}

TEST(Envelope, ResponsesDecodeForClients) {
  // What a page (or a test client) does with an answer: the content stays JSON for later decoding.
  MessageResponse response;
  ASSERT_TRUE(FromJSON(R"({"action":"a","content":{"plugin":"2.0.0"},"error":{"id":500,"message":"m"},"nonce":3})",
                       &response));
  EXPECT_EQ(response.Error.StatusCode, 500);
  EXPECT_FALSE(response.ok());
  ASSERT_NE(response.Content.rawJson(), nullptr);
  Versions versions;
  ASSERT_TRUE(FromJSON(*response.Content.rawJson(), &versions));
  EXPECT_EQ(versions.Plugin, "2.0.0");
  EXPECT_EQ(*ToJSON(response), R"({"action":"a","content":{"plugin":"2.0.0"},"error":{"id":500,"message":"m"},"hash":"","nonce":3})");
}

}  // namespace
}  // namespace utils
