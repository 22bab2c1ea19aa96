#include "dravik/capi_commands.h"

#include <cctype>
#include <cstdio>

#include "dravik/capi_ops.h"
#include "dravik/conversions.h"

namespace dravik::capi_group {

namespace {

// The store's configuration, read once per run from the settings file.
const capi::Config& config() {
  static const capi::Config loaded = [] {
    auto c = capi::Config::load();
    if (!c) {
      throw CommandError(c.error());
    }
    return std::move(*c);
  }();
  return loaded;
}

// The operations word their own failures; one that carries no text becomes "Unexpected error".
template <typename Operation>
nlohmann::json unexpectedAsText(Operation operation) {
  try {
    return operation();
  } catch (const std::exception&) {
    throw;
  } catch (...) {
    throw CommandError("Unexpected error");
  }
}

Outcome listCsp(const Words&) {
  return guarded(OtherFailures::AsText, [] { return unexpectedAsText([] { return capi_ops::listCSPs(config()); }); });
}

Outcome countContainer(const Words& words) {
  const std::string& provider = word(words, 4);
  const int type = parseIntegerWord(word(words, 5));
  return guarded(OtherFailures::AsNull, [&] {
    return unexpectedAsText([&] { return capi_ops::countContainers(config(), provider, type); });
  });
}

Outcome listContainer(const Words& words) {
  const std::string& provider = word(words, 4);
  const int type = parseIntegerWord(word(words, 5));
  return guarded(OtherFailures::AsNull, [&] {
    return unexpectedAsText([&] { return capi_ops::listContainer(config(), provider, type); });
  });
}

Outcome sign(const Words& words) {
  const std::string& thumbprint = word(words, 4);
  const std::string& algorithm = word(words, 5);
  const std::string& data = word(words, 6);
  const bool hashed = parseBooleanWord(word(words, 7));
  return guarded(OtherFailures::AsText, [&] {
    return unexpectedAsText([&] { return capi_ops::sign(config(), thumbprint, algorithm, data, hashed); });
  });
}

// The list word "-": the list comes on standard input, for lists beyond a command line's limit.
std::string listWord(const std::string& listArgument) {
  if (listArgument != "-") return listArgument;
  // C stdio, not <iostream>: its static initialiser sets up the whole locale on every run of the
  // tool, and most commands never read standard input.
  std::string text;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0;) text.append(chunk, got);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

Outcome signList(const Words& words) {
  const std::string& thumbprint = word(words, 4);
  const std::string& algorithm = word(words, 5);
  const ByteBuffer listBytes = base64Decode(listWord(word(words, 6)));
  return guarded(OtherFailures::AsText, [&] {
    return unexpectedAsText([&] {
      // Parsed inside the handler: a text that is not JSON answers with the parser's message.
      const nlohmann::json list = nlohmann::json::parse(listBytes.text());
      return capi_ops::signList(config(), thumbprint, algorithm, list);
    });
  });
}

Outcome createKeyPair(const Words& words) {
  capi_ops::KeyPairRequest request;
  request.providerName = word(words, 4);
  request.providerType = parseIntegerWord(word(words, 5));
  request.containerName = word(words, 6);
  request.useExistingKey = parseBooleanWord(word(words, 7));
  request.exportable = parseBooleanWord(word(words, 8));
  request.keySize = parseIntegerWord(word(words, 9));
  (void)word(words, 10);  // read and not used
  request.commonName = word(words, 11);
  request.makeRequest = parseBooleanWord(word(words, 12));
  return guarded(OtherFailures::AsNull,
                 [&] { return unexpectedAsText([&] { return capi_ops::createKeyPair(config(), request); }); });
}

// The one command without a handler of its own: its failures reach the outer handler.
Outcome generateCsr(const Words& words) {
  const std::string& provider = word(words, 4);
  const int type = parseIntegerWord(word(words, 5));
  const std::string& container = word(words, 6);
  const std::string& commonName = word(words, 7);
  return Outcome::success(unexpectedAsText(
      [&] { return capi_ops::generateCSR(config(), provider, type, container, commonName); }));
}

Outcome importCertificate(const Words& words) {
  const std::string& provider = word(words, 4);
  const int type = parseIntegerWord(word(words, 5));
  const std::string& container = word(words, 6);
  const std::string& certificate = word(words, 7);
  return guarded(OtherFailures::AsText, [&] {
    return unexpectedAsText(
        [&] { return capi_ops::importCertificate(config(), provider, type, container, certificate); });
  });
}

constexpr CapiCommand kCommands[] = {
    {"list", "csp", listCsp},
    {"list", "countContainer", countContainer},
    {"list", "listContainer", listContainer},
    {"crypt", "sign", sign},
    {"crypt", "signList", signList},
    {"repo", "createKeyPair", createKeyPair},
    {"repo", "generateCSR", generateCsr},
    {"repo", "importCertificate", importCertificate},
};

}  // namespace

std::span<const CapiCommand> commands() { return kCommands; }

}  // namespace dravik::capi_group
