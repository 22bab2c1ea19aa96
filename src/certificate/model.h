// The JSON records of the certificate service: what pages send as a request's content, what the
// service answers, and what the token tool prints. Declared once as field tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "utils/record.h"

namespace certificate::model {

using utils::field;
using utils::omitEmpty;

// A token or smart card, as the token tool lists it and as requests name it.
struct Token {
  std::string Type;
  std::string Serial;
  std::string Password;
  std::int64_t FreePrivateMemory = 0;
  std::int64_t FreePublicMemory = 0;
  // The tool writes the manufacturer under "manufacturerId"; read and answered under that key.
  std::string ManufacturerID;
  std::string SlotDescription;
  std::string SlotID;
  std::string TokenLabel;
  std::string TokenModel;

  static constexpr auto fields = std::tuple{
      field("type", &Token::Type),
      field("serial", &Token::Serial),
      field("password", &Token::Password, omitEmpty),
      field("freePrivateMemory", &Token::FreePrivateMemory, omitEmpty),
      field("freePublicMemory", &Token::FreePublicMemory, omitEmpty),
      field("manufacturerId", &Token::ManufacturerID, omitEmpty),
      field("slotDescription", &Token::SlotDescription, omitEmpty),
      field("slotId", &Token::SlotID, omitEmpty),
      field("tokenLabel", &Token::TokenLabel, omitEmpty),
      field("tokenModel", &Token::TokenModel, omitEmpty)};
};

struct CSP {
  std::string Name;
  std::uint8_t Type = 0;
  static constexpr auto fields = std::tuple{field("cspname", &CSP::Name), field("csptype", &CSP::Type)};
};

// A CSP and, where known, one of its key containers.
struct CapiProvider {
  std::string Name;
  std::string Type;  // the provider type as decimal text
  std::string Container;
  static constexpr auto fields = std::tuple{field("name", &CapiProvider::Name), field("type", &CapiProvider::Type),
                                            field("container", &CapiProvider::Container)};
};

struct Certificate {
  std::string Thumbprint;
  std::string IssuerCN;
  std::string SubjectCN;
  std::string Validity;
  static constexpr auto fields =
      std::tuple{field("thumbprint", &Certificate::Thumbprint), field("issuerCN", &Certificate::IssuerCN),
                 field("subjectCN", &Certificate::SubjectCN), field("validity", &Certificate::Validity)};
};

// One item to be signed.
struct SignatureData {
  std::string Value;  // base64 of the bytes to sign, or of their digest
  std::string ID;
  bool HashedData = false;  // Value already holds a digest
  static constexpr auto fields = std::tuple{field("value", &SignatureData::Value), field("id", &SignatureData::ID),
                                            field("hashedData", &SignatureData::HashedData)};
};

// One signed item, as the tool returns it and as the service answers.
struct Signature {
  std::string Value;
  std::string ID;
  std::string Signed;
  static constexpr auto fields = std::tuple{field("data", &Signature::Value), field("id", &Signature::ID),
                                            field("signed", &Signature::Signed)};
};

// ---- requests ------------------------------------------------------------------------------

struct RequestGetContainers {
  CapiProvider Provider;
  static constexpr auto fields = std::tuple{field("provider", &RequestGetContainers::Provider)};
};

struct RequestGetToken {
  model::Token Token;
  static constexpr auto fields = std::tuple{field("token", &RequestGetToken::Token)};
};

struct RequestSign {
  std::string Thumbprint;
  std::string Algorithm;
  std::vector<SignatureData> Data;  // a missing list signs nothing: [] goes to the tool
  static constexpr auto fields = std::tuple{field("thumbprint", &RequestSign::Thumbprint),
                                            field("alg", &RequestSign::Algorithm), field("data", &RequestSign::Data)};
};

struct RequestSignPKCS1 {
  std::string ID;
  std::string Algorithm;
  bool HashedData = false;
  std::string Data;
  static constexpr auto fields =
      std::tuple{field("id", &RequestSignPKCS1::ID, omitEmpty), field("alg", &RequestSignPKCS1::Algorithm),
                 field("hashedData", &RequestSignPKCS1::HashedData), field("data", &RequestSignPKCS1::Data)};
};

struct RequestA3SignPKCS1 {
  RequestSignPKCS1 SignPKCS1;
  model::Token Token;
  static constexpr auto fields =
      std::tuple{field("signPKCS1", &RequestA3SignPKCS1::SignPKCS1), field("token", &RequestA3SignPKCS1::Token)};
};

struct RequestGenKeyAndCSR {
  std::optional<model::Token> Token;
  std::string Container;
  std::int64_t KeySize = 0;
  std::string CommonName;
  std::string Algorithm;
  static constexpr auto fields = std::tuple{
      field("token", &RequestGenKeyAndCSR::Token, omitEmpty),
      field("container", &RequestGenKeyAndCSR::Container, omitEmpty),
      field("keySize", &RequestGenKeyAndCSR::KeySize, omitEmpty),
      field("commonName", &RequestGenKeyAndCSR::CommonName, omitEmpty),
      field("algorithm", &RequestGenKeyAndCSR::Algorithm, omitEmpty)};
};

struct RequestBindPEM {
  std::optional<model::Token> Token;
  std::optional<CapiProvider> Provider;
  std::string Container;
  std::string ID;
  std::string Certificate;
  static constexpr auto fields = std::tuple{
      field("token", &RequestBindPEM::Token, omitEmpty), field("provider", &RequestBindPEM::Provider, omitEmpty),
      field("container", &RequestBindPEM::Container, omitEmpty), field("id", &RequestBindPEM::ID, omitEmpty),
      field("pem", &RequestBindPEM::Certificate, omitEmpty)};

  // The PEM text without its header and footer lines and without the two-character "\n"
  // sequences pages put between lines; real line breaks are kept.
  std::string SanitizeCertificate() const;
};

// ---- answers -------------------------------------------------------------------------------

struct ResponseCSPs {
  std::optional<std::vector<CSP>> CSPs;
  static constexpr auto fields = std::tuple{field("csps", &ResponseCSPs::CSPs)};
};

struct ResponseGetToken {
  std::optional<std::vector<Token>> Tokens;
  static constexpr auto fields = std::tuple{field("tokenList", &ResponseGetToken::Tokens)};
};

struct ResponseContainers {
  std::optional<std::vector<CapiProvider>> Containers;
  static constexpr auto fields = std::tuple{field("containers", &ResponseContainers::Containers)};
};

struct ResponseCertificates {
  std::optional<std::vector<Certificate>> Certificates;
  static constexpr auto fields = std::tuple{field("certificates", &ResponseCertificates::Certificates)};
};

struct ResponseSign {
  std::string Certificate;
  std::optional<std::vector<Signature>> Signatures;
  static constexpr auto fields = std::tuple{field("certificate", &ResponseSign::Certificate, omitEmpty),
                                            field("signatures", &ResponseSign::Signatures)};
};

struct ResponseSignHash {
  std::string Signature;
  static constexpr auto fields = std::tuple{field("signature", &ResponseSignHash::Signature)};
};

struct ResponseBindPEM {
  std::string Content;
  static constexpr auto fields = std::tuple{field("content", &ResponseBindPEM::Content)};
};

struct ResponsePKAndCSR {
  std::string ID;
  std::string ContainerID;
  std::string Csr;
  static constexpr auto fields = std::tuple{field("id", &ResponsePKAndCSR::ID, omitEmpty),
                                            field("container", &ResponsePKAndCSR::ContainerID, omitEmpty),
                                            field("csr", &ResponsePKAndCSR::Csr, omitEmpty)};
};

}  // namespace certificate::model
