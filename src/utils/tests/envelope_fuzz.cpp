// Feeds inputs to the envelope decoder and checks what must always hold: no crash, a decoded
// request re-encodes, and a text that decodes once decodes again to the same record.
//
//   envelope_fuzz FILE...        one input per file
//   envelope_fuzz --random N     N mutations of built-in seeds (deterministic)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/envelope.h"
#include "utils/json.h"
#include "testing/mutate.h"

namespace {

void check(bool condition, const char* what, const std::string& input) {
  if (condition) return;
  std::fprintf(stderr, "invariant failed: %s\ninput (%zu bytes): %s\n", what, input.size(), input.c_str());
  std::abort();
}

void runOne(const std::string& input) {
  utils::MessageRequest request;
  if (!utils::FromJSON(input, &request)) return;

  utils::MessageResponse response;
  response.Action = request.Action;
  response.Content = request.Content;
  response.Hash = request.Hash;
  response.Nonce = request.Nonce;
  response.IPAddress = request.IPAddress;
  const auto encoded = utils::ToJSON(response);
  check(encoded.has_value(), "response encodes", input);

  utils::MessageResponse back;
  check(utils::FromJSON(*encoded, &back).has_value(), "encoded response decodes", input);
  const auto again = utils::ToJSON(back);
  check(again.has_value(), "decoded response re-encodes", input);
  check(*again == *encoded, "response round trip is stable", input);

  const auto requestText = utils::ToJSON(request);
  check(requestText.has_value(), "request encodes", input);
  utils::MessageRequest second;
  check(utils::FromJSON(*requestText, &second).has_value(), "request round trip decodes", input);
  check(second.Action == request.Action && second.Content == request.Content && second.Nonce == request.Nonce,
        "request round trip keeps values", input);
}

// Every byte of the literal, the zero byte included.
constexpr char kAlphabetBytes[] = "{}[]\":,\\ntfule0123456789.-+Eu\x00\x7f\xc3\xa9\xed\xa0\x80\xff<>&";
constexpr std::string_view kAlphabet{kAlphabetBytes, sizeof kAlphabetBytes - 1};

std::string mutate(std::string s, std::mt19937_64& rng) {
  return testing_support::mutate(std::move(s), rng, kAlphabet);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--random") {
    const std::vector<std::string> seeds = {
        R"({"action":"Plugin.GetVersion","plugin":"listener-finger","nonce":7})",
        R"({"ACTION":"a","content":"{\"x\":[1,2]}","hash":"h","nonce":-1,"ip_address":"1.2.3.4"})",
        R"({"content":"\ud83d\ude00 \u2028 <&>","i18n":null,"version":"1","extra":{"a":[true,false,null]}})",
        R"([{"nonce":1.5}])",
    };
    std::mt19937_64 rng(12345);
    const long count = std::atol(argv[2]);
    for (long i = 0; i < count; ++i) runOne(mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng));
    std::printf("%ld inputs\n", count);
    return 0;
  }
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    runOne(data.str());
  }
  return 0;
}
