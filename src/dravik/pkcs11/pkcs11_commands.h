// The "pkcs11" command group: the registry the front end builds from word 4 before it looks at
// the group, the command table, and the teardown after the outcome is known.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "dravik/command.h"

namespace dravik::pkcs11 {

struct RegistryDeleter {
  void operator()(P11Registry* registry) const;
};
using RegistryHandle = std::unique_ptr<P11Registry, RegistryDeleter>;

// Loads and initialises the modules of a token-type code. Never fails: a module that cannot be
// loaded is left out.
RegistryHandle buildRegistry(const std::string& typeCode);

// Finalises and unloads every module the registry loaded.
void teardown(P11Registry& registry);

// The commands of the group ("list tokens", "crypt sign", "repo createKeyPair", ...).
std::span<const Pkcs11Command> commands();

}  // namespace dravik::pkcs11
