// The tables every biometric handler shares: scanner acronyms, image formats, fixed error texts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "biometric/service/model.h"

namespace biometric {

inline constexpr std::array<std::string_view, 3> knownAcronyms{"FUT", "SEC", "SUP"};

struct ImageFormat {
  std::string_view name;  // upper case
  model::IEngineImageFormat code;
};
inline constexpr std::array<ImageFormat, 7> imageFormats{{{"BMP", 0},
                                                          {"PNG", 1},
                                                          {"JPG", 2},
                                                          {"GIF", 3},
                                                          {"TIF", 4},
                                                          {"WSQ", 5},
                                                          {"JPEG2K", 6}}};

// imageFormatCodes: the code of an upper-case name, if the table has it.
std::optional<model::IEngineImageFormat> imageFormatCode(std::string_view upperName);
// imageFormatNames: the name of a code ("" for a code the table lacks).
std::string_view imageFormatName(model::IEngineImageFormat code);

inline constexpr std::string_view errBase64Attribute = "atributo não contém um Base64 válido";
inline constexpr std::string_view errFingerNameMissing = "nome do dedo não informado. Verifique sua requisição";
inline constexpr std::string_view errReaderAcronymNotFound =
    "acronimo da leitora de impressão digital não encontrado. Verifique sua requisição";

}  // namespace biometric
