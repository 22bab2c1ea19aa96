// "listener-finger" through the real agent over real TLS, with the stand-in scanners and conversion
// library beside it (build/lib): readers, captures decoded with independent decoders, a capture
// stopped from a second connection, lights, conversion, and the encrypted capture opened with
// `openssl cms -decrypt`.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "biometric/bmp_image.h"
#include "biometric/service/text.h"
#include "recipient.h"
#include "test_identity.h"
#include "testing/temp_folder.h"
#include "wss_client.h"
#include "wsq.h"

namespace {

using namespace agent::test;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Env = std::vector<std::pair<std::string, std::string>>;

// One agent with its own knobs and, optionally, a recipient for the encrypted capture.
class Agent {
 public:
  explicit Agent(Env env, std::optional<std::string> recipient = std::nullopt)
      : process_(setup(std::move(env))) {
    auto settings = Json::parse(process_.defaultSettings());
    if (recipient) settings["biometric"]["envelopeRecipientCertificate"] = *recipient;
    writeText(process_.root / "settings.json", settings.dump());
    // The port was free a moment ago; a test of another suite may take it first: try a new one.
    for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
      if (attempt > 0) process_.port = freePort();
      started_ = process_.start() && process_.waitReady();
      if (!started_) process_.terminate();
    }
  }
  ~Agent() { process_.terminate(); }

  bool started() const { return started_; }
  std::string stderrText() const { return process_.stderrText(); }
  std::unique_ptr<WssClient> connect() {
    auto client = WssClient::connect(process_.port, testIdentity().caPem);
    return client ? std::move(*client) : nullptr;
  }
  // Sends one request and returns the answer's JSON (null when none came).
  Json ask(WssClient& client, const std::string& action, const std::string& content,
           std::chrono::milliseconds timeout = 30s) {
    send(client, action, content);
    return answer(client, timeout);
  }
  void send(WssClient& client, const std::string& action, const std::string& content) {
    Json request{{"plugin", "listener-finger"}, {"action", action}, {"content", content}, {"hash", "page-hash"},
                 {"nonce", 7}};
    ASSERT_TRUE(client.sendText(request.dump()));
  }
  static Json answer(WssClient& client, std::chrono::milliseconds timeout = 30s) {
    auto incoming = client.read(timeout);
    if (!incoming.text) return nullptr;
    return Json::parse(incoming.data, nullptr, false);
  }
  Json ask(const std::string& action, const std::string& content) {
    auto client = connect();
    return client ? ask(*client, action, content) : Json();
  }
  std::string calls() const { return readText(callLogFolder_ / "calls.log"); }
  bool waitForCall(const std::string& function) const {
    for (int i = 0; i < 1000; ++i) {
      if (calls().find(function) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::string log() const {
    std::string all;
    for (const auto& line : process_.logLines()) all += line + "\n";
    return all;
  }

 private:
  // Every agent logs the scanner calls into its own folder.
  AgentSetup setup(Env env) {
    env.emplace_back("STANDIN_CALL_LOG", (callLogFolder_.path() / "calls.log").string());
    AgentSetup setup;
    setup.env = std::move(env);
    return setup;
  }

  testing_support::TempFolder callLogFolder_{"mirelok-calls"};
  AgentProcess process_;
  bool started_ = false;
};

Json readers(std::initializer_list<const char*> acronyms) {
  Json list = Json::array();
  for (std::string acronym : acronyms) {
    const std::string name = acronym == "FUT" ? "FUTRONIC" : acronym == "SEC" ? "SECUGEN" : "SUPREMA";
    list.push_back(Json{{"manufacturer", name}, {"acronym", acronym}, {"isInstalled", true}, {"isPresent", true}});
  }
  return Json{{"readers", list}};
}

// Whether the call log holds a call of `function` whose line ends in `ending`.
bool hasCall(const std::string& calls, const std::string& function, const std::string& ending) {
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(function + " ") && line.ends_with(ending)) return true;
  return false;
}

std::vector<std::uint8_t> unbase64(const Json& text) {
  auto bytes = biometric::base64Decode(text.get<std::string>());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Decodes a whole JPEG with libjpeg; {0, 0} when it does not decode.
Size jpegSize(const std::vector<std::uint8_t>& file) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  errors.error_exit = [](j_common_ptr) { throw std::runtime_error("jpeg"); };
  Size size;
  try {
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(info.output_width * info.output_components);
    while (info.output_scanline < info.output_height) {
      JSAMPROW rows[] = {row.data()};
      jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    size = {static_cast<int>(info.output_width), static_cast<int>(info.output_height)};
  } catch (const std::runtime_error&) {
  }
  jpeg_destroy_decompress(&info);
  return size;
}

Size wsqSize(const std::vector<std::uint8_t>& file) {
  auto image = wsq::decode(file);
  return image ? Size{image->width, image->height} : Size{};
}

std::string bmpBase64(std::uint32_t width, std::uint32_t height) {
  auto file = biometric::decodeHex(biometric::grayBmpHeaderHex(width, height)).value();
  for (std::uint32_t i = 0; i < width * height; ++i) file.push_back(static_cast<std::uint8_t>((i * 7) % 251));
  return biometric::test::toBase64(file);
}

TEST(AgentBiometric, ReadersAreListedPerAcronym) {
  Agent agent(Env{});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  struct Case {
    const char* action;
    const char* content;
    Json expected;
  };
  const Case cases[] = {
      {"Plugin.GetAvailableReaders", R"({"acronym":""})", readers({"FUT", "SEC", "SUP"})},
      {"Plugin.GetAvailableReaders", R"({"acronym":"sec"})", readers({"SEC"})},
      {"Plugin.GetAvailableReaders", R"({"acronym":"xyz"})", readers({"FUT", "SEC", "SUP"})},
      {"Plugin.GetInstalledReaders", R"({})", readers({"FUT", "SEC", "SUP"})},
      {"Plugin.GetInstalledReaders", R"({"acronym":"Sup"})", readers({"SUP"})},
      {"Plugin.GetVersion", "not json", Json{{"mirelok", "2.0.0"}, {"plugin", "2.0.0"}}},
  };
  auto client = agent.connect();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.content);
    auto answer = agent.ask(*client, c.action, c.content);
    EXPECT_EQ(answer["content"], c.expected);
    EXPECT_EQ(answer["error"], Json::object());
    EXPECT_EQ(answer["action"], c.action);
  }
  EXPECT_NE(agent.log().find("GetAvailableReaders checking the acronym XYZ is active=false"), std::string::npos);

  auto unknown = agent.ask(*client, "plugin.setled", "{}");
  EXPECT_EQ(unknown["error"], (Json{{"id", 400}, {"message", "this action not exists."}}));
}

// Bad requests get their status and text on the connection that sent them, which keeps serving.
TEST(AgentBiometric, BadRequestsAreAnsweredAndTheConnectionKeepsServing) {
  Agent agent(Env{});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  const std::string badBase64 = "atributo não contém um Base64 válido";
  const std::string unknownReader = "acronimo da leitora de impressão digital não encontrado. Verifique sua requisição";
  struct Case {
    const char* action;
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"Plugin.GetFingerPrint", "{not json", badBase64},
      {"Plugin.GetFingerPrint", R"({"provider":{"acronym":"FUT","finger":""}})",
       "nome do dedo não informado. Verifique sua requisição"},
      {"Plugin.GetFingerPrint", R"({"provider":{"acronym":"fux","finger":"thumb"}})", unknownReader},
      {"Plugin.GetFingerPrintTesmar", R"({"acronym":"SUP"})",
       "the recipient certificate of the encrypted capture is not configured (setting "
       "/biometric/envelopeRecipientCertificate)"},
      {"Plugin.ConvertFingerPrintImage", R"([{"fingerImage":"@@@@","format":"jpg"}])", badBase64},
      {"Plugin.ConvertFingerPrintImage", R"([{"fingerImage":"aGVsbG8=","format":"jpg"}])", badBase64},
      {"Plugin.StopGetFingerPrint", "", "unexpected end of JSON input"},
  };
  auto client = agent.connect();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.content);
    auto answer = agent.ask(*client, c.action, c.content);
    EXPECT_EQ(answer["error"], (Json{{"id", 400}, {"message", c.message}}));
    EXPECT_EQ(answer["hash"], "page-hash");
    EXPECT_FALSE(answer.contains("content"));
  }
  EXPECT_EQ(agent.ask(*client, "Plugin.GetAvailableReaders", R"({"acronym":"SUP"})")["content"], readers({"SUP"}));
}

TEST(AgentBiometric, AReaderWithoutItsScannerIsLeftOutOrFailsTheInstalledList) {
  Agent agent(Env{{"STANDIN_SECUGEN_SCANNER_PRESENT", "0"}});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  EXPECT_EQ(agent.ask("Plugin.GetAvailableReaders", "{}")["content"], readers({"FUT", "SUP"}));
  auto installed = agent.ask("Plugin.GetInstalledReaders", R"({"acronym":""})");
  EXPECT_EQ(installed["error"], (Json{{"id", 400}, {"message", "no device detected"}}));
  EXPECT_FALSE(installed.contains("content"));
  EXPECT_EQ(installed["hash"], "page-hash");
  EXPECT_EQ(agent.ask("Plugin.GetInstalledReaders", R"({"acronym":"sec"})")["content"], (Json{{"readers", nullptr}}));
}

TEST(AgentBiometric, ACaptureAnswersAJpgAndAWsqOfTheFrame) {
  Agent agent(Env{{"STANDIN_FINGER_DELAY_MS", "20"}});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  const std::pair<const char*, Size> cases[] = {{"fut", {320, 480}}, {"SEC", {300, 400}}, {"Sup", {320, 480}}};
  auto client = agent.connect();
  ASSERT_TRUE(client);
  for (const auto& [acronym, size] : cases) {
    SCOPED_TRACE(acronym);
    auto answer = agent.ask(*client, "Plugin.GetFingerPrint",
                            Json{{"provider", {{"acronym", acronym}, {"finger", "polegar direito"}, {"timeout", 5}}}}.dump());
    ASSERT_EQ(answer["error"], Json::object()) << answer.dump().substr(0, 300);
    const auto& content = answer["content"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : content.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"fingerImage", "fingerImageFormat", "fingerImageWSQ", "finger", "height",
                                              "width"}));
    EXPECT_EQ(content["fingerImageFormat"], "JPG");
    EXPECT_EQ(content["finger"], "polegar direito");
    EXPECT_EQ(content["width"], size.width);
    EXPECT_EQ(content["height"], size.height);
    EXPECT_EQ(jpegSize(unbase64(content["fingerImage"])), size);
    EXPECT_EQ(wsqSize(unbase64(content["fingerImageWSQ"])), size);
    EXPECT_EQ(answer["hash"], "page-hash");
  }
}

TEST(AgentBiometric, ACaptureIsStoppedFromASecondConnection) {
  struct Case {
    const char* acronym;
    const char* callBeforeWaiting;
    std::string error;                  // prefix of the cancelled capture's text
    std::chrono::milliseconds pause;   // the driver's own pause before the stop answers
  };
  const Case cases[] = {{"FUT", "FTRGetParam", "error calling function FTRCaptureFrame", 2000ms},
                        {"SEC", "SGFPM_GetDeviceInfo", "capture operation cancelled", 3000ms},
                        {"SUP", "UFS_ClearCaptureImageBuffer", "error calling function UFS_CaptureSingleImage", 0ms}};
  Agent agent(Env{{"STANDIN_FINGER_DELAY_MS", "-1"}});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.acronym);
    auto capturing = agent.connect();
    auto stopping = agent.connect();
    ASSERT_TRUE(capturing && stopping);
    agent.send(*capturing, "Plugin.GetFingerPrint",
               Json{{"provider", {{"acronym", c.acronym}, {"finger", "thumb"}}}}.dump());
    ASSERT_TRUE(agent.waitForCall(c.callBeforeWaiting));
    std::this_thread::sleep_for(300ms);  // into the call that waits for the finger

    const auto sent = std::chrono::steady_clock::now();
    auto captured = std::async(std::launch::async, [&] {
      auto answer = Agent::answer(*capturing);
      return std::pair(answer, std::chrono::steady_clock::now());
    });
    auto stopped = agent.ask(*stopping, "Plugin.StopGetFingerPrint", Json{{"acronym", c.acronym}}.dump());
    const auto stopAnswered = std::chrono::steady_clock::now();
    EXPECT_EQ(stopped["content"], (Json{{"result", true}}));
    EXPECT_EQ(stopped["error"], Json::object());
    EXPECT_GE(stopAnswered - sent, c.pause - 100ms);

    auto [answer, captureAnswered] = captured.get();
    EXPECT_EQ(answer["error"]["id"], 400);
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(c.error)) << answer.dump();
    EXPECT_EQ(answer["hash"], "page-hash");
    if (c.pause > 0ms) {
      EXPECT_LT(captureAnswered, stopAnswered);
    }
  }
}

TEST(AgentBiometric, LightsAreSetThroughEachDriver) {
  Agent agent(Env{});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  struct Case {
    const char* content;
    bool result;
    const char* function;  // what the scanner library was asked, or "" for nothing
    const char* ending;    // its arguments and result
  };
  const Case cases[] = {
      {R"({"acronym":"fut","color":"green","turnOnOff":true})", true, "ftrScanSetDiodesStatus", " 255 0 -> 1"},
      {R"({"acronym":"FUT","color":"yellow","turnOnOff":true})", true, "ftrScanSetDiodesStatus", " 255 255 -> 1"},
      {R"({"acronym":"FUT","color":"blue","turnOnOff":true})", true, "ftrScanSetDiodesStatus", " 0 255 -> 1"},
      {R"({"acronym":"FUT","color":"green","turnOnOff":false})", true, "ftrScanSetDiodesStatus", " 0 0 -> 1"},
      {R"({"acronym":"sec","color":"green","turnOnOff":true})", true, "SGFPM_SetLedOn", " 1 -> 0"},
      {R"({"acronym":"SEC","color":"green","turnOnOff":false})", true, "SGFPM_SetLedOn", " 0 -> 0"},
      {R"({"acronym":"SUP","color":"red","turnOnOff":true})", true, "", ""},
      {R"({"acronym":"XYZ","color":"red","turnOnOff":true})", false, "", ""},
  };
  auto client = agent.connect();
  ASSERT_TRUE(client);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    const auto before = agent.calls().size();
    auto answer = agent.ask(*client, "Plugin.SetLed", c.content);
    EXPECT_EQ(answer["content"], (Json{{"result", c.result}}));
    EXPECT_EQ(answer["error"], Json::object());
    const std::string calls = agent.calls().substr(before);
    if (*c.function) {
      EXPECT_TRUE(hasCall(calls, c.function, c.ending)) << calls;
    } else {
      EXPECT_EQ(calls.find("Led"), std::string::npos) << calls;
      EXPECT_EQ(calls.find("Diodes"), std::string::npos) << calls;
    }
  }
}

TEST(AgentBiometric, ImagesAreConvertedInTheOrderSentWithTheirFormatNamesAsSent) {
  Agent agent(Env{});
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  const std::string image = bmpBase64(320, 480);
  Json request = Json::array();
  request.push_back({{"finger", "a"}, {"fingerImage", image}, {"format", "tif"}});
  request.push_back({{"finger", "b"}, {"fingerImage", image}, {"format", "jpg"}});
  request.push_back({{"finger", "c"}, {"fingerImage", image}, {"format", "WSQ"}});
  request.push_back({{"finger", "d"}, {"fingerImage", image}, {"format", "jpeg"}});  // not a name: JPG
  auto answer = agent.ask("Plugin.ConvertFingerPrintImage", request.dump());
  ASSERT_EQ(answer["error"], Json::object()) << answer.dump().substr(0, 300);
  const auto& list = answer["content"];
  ASSERT_EQ(list.size(), 4u);
  const char* formats[] = {"tif", "jpg", "WSQ", "jpeg"};
  const char* fingers[] = {"a", "b", "c", "d"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(list[i]["fingerImageFormat"], formats[i]);
    EXPECT_EQ(list[i]["finger"], fingers[i]);
  }
  // TIF is saved with the WSQ save code, under a .jpg name; JPG and the unknown name as JPEG.
  EXPECT_EQ(wsqSize(unbase64(list[0]["fingerImage"])), (Size{320, 480}));
  EXPECT_EQ(jpegSize(unbase64(list[1]["fingerImage"])), (Size{320, 480}));
  EXPECT_EQ(wsqSize(unbase64(list[2]["fingerImage"])), (Size{320, 480}));
  EXPECT_EQ(jpegSize(unbase64(list[3]["fingerImage"])), (Size{320, 480}));

  auto empty = agent.ask("Plugin.ConvertFingerPrintImage", "[]");
  EXPECT_EQ(empty["content"], Json::array());
  EXPECT_EQ(empty["error"], Json::object());
}

// Runs `openssl cms -decrypt` on the token with the recipient's key: the decrypted bytes.
std::optional<std::vector<std::uint8_t>> opensslDecrypt(const testing_support::TempFolder& folder,
                                                        const std::string& tokenHex,
                                                        const biometric::test::Recipient& recipient) {
  const auto token = biometric::test::fromHex(tokenHex);
  folder.write("token.der", std::string(token.begin(), token.end()));
  folder.write("recipient.crt", recipient.certPem);
  folder.write("recipient.key", recipient.keyPem);
  const std::string command = "openssl cms -decrypt -binary -inform DER -in " + (folder / "token.der").string() +
                              " -recip " + (folder / "recipient.crt").string() + " -inkey " +
                              (folder / "recipient.key").string() + " -out " + (folder / "inner.der").string();
  if (std::system(command.c_str()) != 0) return std::nullopt;
  const std::string inner = readText(folder / "inner.der");
  return std::vector<std::uint8_t>(inner.begin(), inner.end());
}

// The JSON record inside the inner ContentInfo (id-data, [0] EXPLICIT OCTET STRING).
Json innerRecord(const std::vector<std::uint8_t>& inner) {
  std::span<const std::uint8_t> in(inner);
  auto info = biometric::test::readTlv(in);
  if (!info || !in.empty()) return nullptr;
  auto fields = biometric::test::children(*info);
  if (fields.size() != 2 || biometric::hexLower(fields[0].whole) != "06092a864886f70d010701" ||
      fields[1].tag != 0xA0)
    return nullptr;
  auto octets = biometric::test::children(fields[1]);
  if (octets.size() != 1 || octets[0].tag != 0x04) return nullptr;
  return Json::parse(octets[0].value.begin(), octets[0].value.end(), nullptr, false);
}

std::vector<std::string> keysOf(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(AgentBiometric, TheEncryptedCaptureOpensWithTheRecipientKeyToTheIdentificationRecord) {
  const auto recipient = biometric::test::makeRecipient();
  Agent agent(Env{{"STANDIN_FINGER_DELAY_MS", "20"}}, recipient.certBase64);
  ASSERT_TRUE(agent.started()) << agent.stderrText();
  testing_support::TempFolder folder("mirelok-token");
  auto client = agent.connect();
  ASSERT_TRUE(client);

  auto plain = agent.ask(*client, "Plugin.GetFingerPrint", R"({"provider":{"acronym":"SUP","finger":"thumb"}})");
  ASSERT_EQ(plain["error"], Json::object());

  const std::string request = R"({"acronym":"sup","cpf":"12345678909","cpfAgr":"98765432100","ticket":"T-77"})";
  auto first = agent.ask(*client, "Plugin.GetFingerPrintTesmar", request);
  auto second = agent.ask(*client, "Plugin.GetFingerPrintTesmar", request);
  ASSERT_EQ(first["error"], Json::object()) << first.dump();
  ASSERT_EQ(second["error"], Json::object()) << second.dump();
  EXPECT_EQ(keysOf(first["content"]), std::vector<std::string>{"biometricToken"});
  EXPECT_EQ(first["hash"], "page-hash");
  const std::string token = first["content"]["biometricToken"];
  EXPECT_NE(token, second["content"]["biometricToken"].get<std::string>());
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);

  auto inner = opensslDecrypt(folder, token, recipient);
  ASSERT_TRUE(inner) << "openssl cms -decrypt failed";
  Json record = innerRecord(*inner);
  ASSERT_TRUE(record.is_object()) << std::string(inner->begin(), inner->end()).substr(0, 200);
  EXPECT_EQ(opensslDecrypt(folder, second["content"]["biometricToken"], recipient), inner);

  EXPECT_EQ(keysOf(record), (std::vector<std::string>{"ticket", "userReqVo", "personBioVo", "idBioProfile", "geoRefVo"}));
  EXPECT_EQ(record["ticket"], "T-77");
  EXPECT_EQ(record["userReqVo"].dump(), R"({"idUserSystem":0,"name":"","cpf":"98765432100","email":""})");
  EXPECT_EQ(keysOf(record["personBioVo"]), (std::vector<std::string>{"cpf", "minutias", "cancelReasons"}));
  EXPECT_EQ(record["personBioVo"]["cpf"], "12345678909");
  EXPECT_TRUE(record["personBioVo"]["cancelReasons"].is_null());
  EXPECT_TRUE(record["idBioProfile"].is_null());
  EXPECT_TRUE(record["geoRefVo"].is_null());
  ASSERT_EQ(record["personBioVo"]["minutias"].size(), 1u);
  Json minutia = record["personBioVo"]["minutias"][0];
  EXPECT_EQ(keysOf(minutia),
            (std::vector<std::string>{"idMinutiaSource", "idMinutiaStandard", "algorithmRed", "bitsPerPrixel",
                                      "captureRes", "colorScale", "density", "densityX", "densityY", "linesX",
                                      "linesY", "minutia", "minutiaWsq", "minutiaSize", "idMinutiaType",
                                      "minutiaTemplate", "resolution"}));
  EXPECT_EQ(minutia["minutia"], plain["content"]["fingerImage"]);
  EXPECT_EQ(minutia["minutiaWsq"], plain["content"]["fingerImageWSQ"]);
  minutia.erase("minutia");
  minutia.erase("minutiaWsq");
  EXPECT_EQ(minutia.dump(),
            R"({"idMinutiaSource":1,"idMinutiaStandard":5,"algorithmRed":"WSQ20","bitsPerPrixel":8,"captureRes":500,)"
            R"("colorScale":"256","density":0,"densityX":0,"densityY":0,"linesX":320,"linesY":480,"minutiaSize":0,)"
            R"("idMinutiaType":99,"minutiaTemplate":"","resolution":500})");

  // A minutia type the page names is kept.
  auto typed = agent.ask(*client, "Plugin.GetFingerPrintTesmar", R"({"acronym":"SUP","idMinutiaType":3})");
  ASSERT_EQ(typed["error"], Json::object());
  auto typedInner = opensslDecrypt(folder, typed["content"]["biometricToken"], recipient);
  ASSERT_TRUE(typedInner);
  EXPECT_EQ(innerRecord(*typedInner)["personBioVo"]["minutias"][0]["idMinutiaType"], 3);
}

}  // namespace
