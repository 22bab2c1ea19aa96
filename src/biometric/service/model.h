// The JSON records of the biometric actions: request contents decoded with FromJSON, answers
// written with every member present, in table order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "utils/record.h"

namespace biometric::model {

// A scanner acronym: "FUT", "SEC" or "SUP" once upper-cased.
using AcronymType = std::string;
// A code of the image-format table (BMP 0 ... JPEG2K 6).
using IEngineImageFormat = std::int64_t;

// The provider part of a capture request.
struct GetFinger {
  std::string Acronym;
  std::string Finger;       // the caller's name for the finger, copied into the answer
  std::int64_t Timeout = 0;  // accepted, without effect
  static constexpr auto fields = std::tuple{utils::field("acronym", &GetFinger::Acronym),
                                            utils::field("finger", &GetFinger::Finger),
                                            utils::field("timeout", &GetFinger::Timeout)};
};

struct RequestGetFinger {
  GetFinger Provider;
  static constexpr auto fields = std::tuple{utils::field("provider", &RequestGetFinger::Provider)};
};

struct GetFingerResponse {
  std::string FingerImage;        // base64 of the JPG
  std::string FingerImageFormat;  // "JPG"
  std::string FingerImageWSQ;     // base64 of the WSQ
  std::string Finger;
  std::int64_t Height = 0;
  std::int64_t Width = 0;
  static constexpr auto fields = std::tuple{utils::field("fingerImage", &GetFingerResponse::FingerImage),
                                            utils::field("fingerImageFormat", &GetFingerResponse::FingerImageFormat),
                                            utils::field("fingerImageWSQ", &GetFingerResponse::FingerImageWSQ),
                                            utils::field("finger", &GetFingerResponse::Finger),
                                            utils::field("height", &GetFingerResponse::Height),
                                            utils::field("width", &GetFingerResponse::Width)};
};

struct SetLedRequestMessage {
  std::string Acronym;
  std::string Color;  // handed to the driver unchanged
  bool TurnOnOff = false;
  static constexpr auto fields = std::tuple{utils::field("acronym", &SetLedRequestMessage::Acronym),
                                            utils::field("color", &SetLedRequestMessage::Color),
                                            utils::field("turnOnOff", &SetLedRequestMessage::TurnOnOff)};
};

struct SetLedResponseMessage {
  bool Result = false;
  static constexpr auto fields = std::tuple{utils::field("result", &SetLedResponseMessage::Result)};
};

struct StopGetFingerRequestMessage {
  std::string Acronym;
  static constexpr auto fields = std::tuple{utils::field("acronym", &StopGetFingerRequestMessage::Acronym)};
};

struct StopGetFingerResponse {
  bool Result = false;
  static constexpr auto fields = std::tuple{utils::field("result", &StopGetFingerResponse::Result)};
};

// Both reader listings take it; the acronym may be empty.
struct AvailableReadersRequestMessage {
  std::string Acronym;
  static constexpr auto fields = std::tuple{utils::field("acronym", &AvailableReadersRequestMessage::Acronym)};
};

struct FingerprintReader {
  std::string Manufacturer;  // the driver's name
  AcronymType Acronym;
  bool IsInstalled = false;  // the vendor library loaded
  bool IsStarted = false;    // a scanner is ready; written "isPresent"
  static constexpr auto fields = std::tuple{utils::field("manufacturer", &FingerprintReader::Manufacturer),
                                            utils::field("acronym", &FingerprintReader::Acronym),
                                            utils::field("isInstalled", &FingerprintReader::IsInstalled),
                                            utils::field("isPresent", &FingerprintReader::IsStarted)};
};

struct AvailableReadersResponse {
  std::optional<std::vector<FingerprintReader>> Readers;  // null when no reader was added
  static constexpr auto fields = std::tuple{utils::field("readers", &AvailableReadersResponse::Readers)};
};

// One element of a conversion request (a JSON list of them).
struct ConvertImageRequestMessage {
  std::string Finger;
  std::string FingerImage;        // base64 of an image file
  std::string FingerImageFormat;  // a format name, any case
  static constexpr auto fields = std::tuple{utils::field("finger", &ConvertImageRequestMessage::Finger),
                                            utils::field("fingerImage", &ConvertImageRequestMessage::FingerImage),
                                            utils::field("format", &ConvertImageRequestMessage::FingerImageFormat)};
};

struct GetConvertFingerResponse {
  std::string FingerImage;
  std::string FingerImageFormat;  // the request's format text as sent
  std::string Finger;
  static constexpr auto fields = std::tuple{utils::field("fingerImage", &GetConvertFingerResponse::FingerImage),
                                            utils::field("fingerImageFormat", &GetConvertFingerResponse::FingerImageFormat),
                                            utils::field("finger", &GetConvertFingerResponse::Finger)};
};

// ---------------------------------------------------------------------------------------------
// The encrypted capture

struct GetFingerTesmar {
  std::string Acronym;
  std::int64_t Timeout = 0;        // accepted, without effect
  std::int64_t IDMinutiaType = 0;  // 0 (or absent) becomes 99
  std::string CpfCliente;          // the person whose finger is captured
  std::string CpfAgente;           // the operator
  std::string Ticket;
  static constexpr auto fields = std::tuple{utils::field("acronym", &GetFingerTesmar::Acronym),
                                            utils::field("timeout", &GetFingerTesmar::Timeout),
                                            utils::field("idMinutiaType", &GetFingerTesmar::IDMinutiaType),
                                            utils::field("cpf", &GetFingerTesmar::CpfCliente),
                                            utils::field("cpfAgr", &GetFingerTesmar::CpfAgente),
                                            utils::field("ticket", &GetFingerTesmar::Ticket)};
};

struct BiometricTokenTesmar {
  std::string BiometricToken;  // the EnvelopedData's DER as lower-case hexadecimal
  static constexpr auto fields = std::tuple{utils::field("biometricToken", &BiometricTokenTesmar::BiometricToken)};
};

struct UserSystemVo {
  std::int64_t IdUserSystem = 0;
  std::string Name;
  std::string Cpf;
  std::string Email;
  static constexpr auto fields = std::tuple{utils::field("idUserSystem", &UserSystemVo::IdUserSystem),
                                            utils::field("name", &UserSystemVo::Name),
                                            utils::field("cpf", &UserSystemVo::Cpf),
                                            utils::field("email", &UserSystemVo::Email)};
};

struct MinutiaTesmar {
  std::int64_t IDMinutiaSource = 1;
  std::int64_t IDMinutiaStandard = 5;
  std::string AlgorithmRed = "WSQ20";
  std::int64_t BitsPerPrixel = 8;
  std::int64_t CaptureRes = 500;
  std::string ColorScale = "256";
  std::int64_t Density = 0;
  std::int64_t DensityX = 0;
  std::int64_t DensityY = 0;
  std::int64_t LinesX = 0;  // image width
  std::int64_t LinesY = 0;  // image height
  std::string Minutia;      // base64 of the JPG
  std::string MinutiaWsq;   // base64 of the WSQ
  std::int64_t MinutiaSize = 0;
  std::int64_t IDMinutiaType = 99;
  std::string MinutiaTemplate;
  std::int64_t Resolution = 500;
  static constexpr auto fields = std::tuple{utils::field("idMinutiaSource", &MinutiaTesmar::IDMinutiaSource),
                                            utils::field("idMinutiaStandard", &MinutiaTesmar::IDMinutiaStandard),
                                            utils::field("algorithmRed", &MinutiaTesmar::AlgorithmRed),
                                            utils::field("bitsPerPrixel", &MinutiaTesmar::BitsPerPrixel),
                                            utils::field("captureRes", &MinutiaTesmar::CaptureRes),
                                            utils::field("colorScale", &MinutiaTesmar::ColorScale),
                                            utils::field("density", &MinutiaTesmar::Density),
                                            utils::field("densityX", &MinutiaTesmar::DensityX),
                                            utils::field("densityY", &MinutiaTesmar::DensityY),
                                            utils::field("linesX", &MinutiaTesmar::LinesX),
                                            utils::field("linesY", &MinutiaTesmar::LinesY),
                                            utils::field("minutia", &MinutiaTesmar::Minutia),
                                            utils::field("minutiaWsq", &MinutiaTesmar::MinutiaWsq),
                                            utils::field("minutiaSize", &MinutiaTesmar::MinutiaSize),
                                            utils::field("idMinutiaType", &MinutiaTesmar::IDMinutiaType),
                                            utils::field("minutiaTemplate", &MinutiaTesmar::MinutiaTemplate),
                                            utils::field("resolution", &MinutiaTesmar::Resolution)};
};

struct PersonBioReqVo {
  std::string Cpf;
  std::vector<MinutiaTesmar> Minutias;
  utils::Any CancelReasons;  // null
  static constexpr auto fields = std::tuple{utils::field("cpf", &PersonBioReqVo::Cpf),
                                            utils::field("minutias", &PersonBioReqVo::Minutias),
                                            utils::field("cancelReasons", &PersonBioReqVo::CancelReasons)};
};

// What the identification service receives, enveloped.
struct BioCaptureProcessRequestVo {
  std::string Ticket;
  UserSystemVo UserReqVo;
  PersonBioReqVo PersonBioVo;
  utils::Any IdBioProfile;  // null
  utils::Any GeoRefVo;      // null
  static constexpr auto fields = std::tuple{utils::field("ticket", &BioCaptureProcessRequestVo::Ticket),
                                            utils::field("userReqVo", &BioCaptureProcessRequestVo::UserReqVo),
                                            utils::field("personBioVo", &BioCaptureProcessRequestVo::PersonBioVo),
                                            utils::field("idBioProfile", &BioCaptureProcessRequestVo::IdBioProfile),
                                            utils::field("geoRefVo", &BioCaptureProcessRequestVo::GeoRefVo)};
};

}  // namespace biometric::model
