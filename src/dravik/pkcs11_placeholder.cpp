// An empty "pkcs11" group for builds without the PKCS#11 layer: no modules, no commands.
#include "dravik/pkcs11/pkcs11_commands.h"

namespace dravik::pkcs11 {

class P11Registry {};

void RegistryDeleter::operator()(P11Registry* registry) const { delete registry; }

RegistryHandle buildRegistry(const std::string&) { return RegistryHandle(new P11Registry()); }

void teardown(P11Registry&) {}

std::span<const Pkcs11Command> commands() { return {}; }

}  // namespace dravik::pkcs11
