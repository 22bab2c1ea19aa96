// mirelok-certstore: puts the user's certificate and key into the store the token tool and the
// agent use, lists the store, removes certificates.
//
//   mirelok-certstore import FILE.p12 [--container NAME] [--provider NAME] [--askpass PROGRAM]
//   mirelok-certstore list
//   mirelok-certstore remove THUMBPRINT
//   mirelok-certstore remove-container NAME [--provider NAME]
//
// The PKCS#12 password never goes on the command line: it comes from the askpass program (its
// standard output, the prompt as its argument), else from the terminal without echo, else from
// the first line of standard input.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/x509.h>

#include "capi/capi.h"
#include "capi/ossl.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace {

constexpr const char* kDefaultProvider = "Microsoft Enhanced RSA and AES Cryptographic Provider";

int usage() {
  std::cerr << "usage: mirelok-certstore import FILE.p12 [--container NAME] [--provider NAME] [--askpass PROGRAM]\n"
               "       mirelok-certstore list\n"
               "       mirelok-certstore remove THUMBPRINT\n"
               "       mirelok-certstore remove-container NAME [--provider NAME]\n";
  return 2;
}

void stripLineEnd(std::string& text) {
  const auto end = text.find_first_of("\r\n");
  if (end != std::string::npos) {
    text.resize(end);
  }
}

std::optional<std::string> readPassword(const std::string& askpass, const std::string& prompt) {
  if (!askpass.empty()) {
    platform::ProcessSpec processSpec;
    processSpec.program = askpass;
    processSpec.args = {prompt};
    auto run = platform::runProcess(processSpec);
    if (!run || run->exitStatus != 0) {
      return std::nullopt;
    }
    std::string answer = std::move(run->stdoutText);
    stripLineEnd(answer);
    return answer;
  }
  if (platform::stdinIsTerminal()) {
    return platform::readSecretFromTerminal(prompt);
  }
  std::string line;
  if (!std::getline(std::cin, line) && line.empty()) {
    return std::nullopt;
  }
  stripLineEnd(line);
  return line;
}

std::string subjectOf(const capi::Bytes& der) {
  const unsigned char* at = der.data();
  capi::ossl::X509Ptr cert(d2i_X509(nullptr, &at, static_cast<long>(der.size())));
  if (!cert) {
    return "?";
  }
  capi::ossl::Bio bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert.get()), 0, XN_FLAG_RFC2253);
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<std::size_t>(length));
}

int importCommand(const capi::Config& config, const std::vector<std::string>& args) {
  if (args.empty()) {
    return usage();
  }
  std::string file = args[0], container, provider = kDefaultProvider, askpass;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) {
      return usage();
    }
    if (args[i] == "--container") {
      container = args[++i];
    } else if (args[i] == "--provider") {
      provider = args[++i];
    } else if (args[i] == "--askpass") {
      askpass = args[++i];
    } else {
      return usage();
    }
  }
  auto content = platform::readFile(file);
  if (!content) {
    std::cerr << "mirelok-certstore: " << content.error() << '\n';
    return 1;
  }
  auto password = readPassword(askpass, "Password for " + file + ": ");
  if (!password) {
    std::cerr << "mirelok-certstore: no password given\n";
    return 1;
  }
  const capi::Bytes p12(content->begin(), content->end());
  auto imported = capi::importPkcs12(config, p12, *password, container, provider);
  OPENSSL_cleanse(password->data(), password->size());
  if (!imported) {
    std::cerr << "mirelok-certstore: " << imported.error() << '\n';
    return 1;
  }
  std::cout << imported->thumbprint << ' ' << imported->container << '\n';
  return 0;
}

int listCommand(const capi::Config& config) {
  auto store = capi::CertStore::openMy(config);
  auto certs = store ? store->certificates() : capi::Result<std::vector<capi::StoredCertificate>>(
                                                   std::unexpected(store.error()));
  if (!certs) {
    std::cerr << "mirelok-certstore: cannot read the store in " << config.dataDir.string() << '\n';
    return 1;
  }
  for (const auto& cert : *certs) {
    std::cout << cert.thumbprint << '\t' << subjectOf(cert.der);
    if (cert.keyProvInfo) {
      std::cout << "\tcontainer=" << cert.keyProvInfo->container << "\tprovider=" << cert.keyProvInfo->provider;
    }
    std::cout << '\n';
  }
  return 0;
}

int removeCommand(const capi::Config& config, const std::vector<std::string>& args) {
  if (args.size() != 1) {
    return usage();
  }
  auto store = capi::CertStore::openMy(config);
  auto removed = store ? store->remove(args[0]) : capi::Result<void>(std::unexpected(store.error()));
  if (!removed) {
    std::cerr << "mirelok-certstore: "
              << (removed.error() == capi::kNotFound ? "no certificate " + args[0] : std::string("cannot write the store"))
              << '\n';
    return 1;
  }
  return 0;
}

// Deletes a key container and its keys (CRYPT_DELETEKEYSET), for example one left empty by a key
// generation of an older version that was interrupted. Certificates in "MY" that point at it stay.
int removeContainerCommand(const capi::Config& config, const std::vector<std::string>& args) {
  std::string provider = kDefaultProvider;
  if (args.size() == 3 && args[1] == "--provider") {
    provider = args[2];
  } else if (args.size() != 1) {
    return usage();
  }
  const auto info = std::find_if(config.providers.begin(), config.providers.end(),
                                 [&](const capi::ProviderInfo& p) { return p.name == provider; });
  if (info == config.providers.end()) {
    std::cerr << "mirelok-certstore: no provider " << provider << '\n';
    return 1;
  }
  auto removed = capi::CryptProv::acquire(config, args[0], provider, info->type, capi::kCryptDeleteKeyset);
  if (!removed) {
    std::cerr << "mirelok-certstore: "
              << (removed.error() == capi::kBadKeyset ? "no container " + args[0]
                                                      : std::string("cannot write the store"))
              << '\n';
    return 1;
  }
  return 0;
}

struct Command {
  const char* name;
  int (*run)(const capi::Config& config, const std::vector<std::string>& args);
};

constexpr Command kCommands[] = {
    {"import", importCommand},
    {"list", [](const capi::Config& config, const std::vector<std::string>& args) {
       return args.empty() ? listCommand(config) : usage();
     }},
    {"remove", removeCommand},
    {"remove-container", removeContainerCommand},
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (words.empty()) {
    return usage();
  }
  auto config = capi::Config::load();
  if (!config) {
    std::cerr << "mirelok-certstore: " << config.error() << '\n';
    return 1;
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());
  for (const Command& command : kCommands) {
    if (words[0] == command.name) return command.run(*config, args);
  }
  return usage();
}
