// "Plugin.GetFingerPrintTesmar": a capture packed, with the identity numbers and the ticket the page
// sent, into the identification service's record and enveloped for that service's certificate.
#include "biometric/secugen.h"
#include "biometric/service/capture.h"
#include "biometric/service/dispatcher.h"
#include "biometric/service/enveloped_data.h"
#include "biometric/service/frame.h"
#include "biometric/service/tables.h"
#include "utils/json.h"

namespace biometric {

namespace {

constexpr std::int64_t kUnknownMinutiaType = 99;

// Once the driver is started, an action that ends in an error releases the scanner on its way out
// (the answer waits for it). Not when the driver refused because another request's capture runs:
// that capture is not this request's to cancel.
class StopOnError {
 public:
  explicit StopOnError(Service& driver) : driver_(driver) {}
  ~StopOnError() {
    if (armed_) (void)driver_.StopGetFingerPrintImage();
  }
  StopOnError(const StopOnError&) = delete;
  StopOnError& operator=(const StopOnError&) = delete;
  void disarm() { armed_ = false; }

 private:
  Service& driver_;
  bool armed_ = true;
};

model::BioCaptureProcessRequestVo processRequest(const model::GetFingerTesmar& asked, CapturedFinger finger) {
  model::MinutiaTesmar minutia;
  minutia.LinesX = finger.width;
  minutia.LinesY = finger.height;
  minutia.Minutia = std::move(finger.jpg);
  minutia.MinutiaWsq = std::move(finger.wsq);
  minutia.IDMinutiaType = asked.IDMinutiaType;
  model::BioCaptureProcessRequestVo vo;
  vo.Ticket = asked.Ticket;
  vo.UserReqVo.Cpf = asked.CpfAgente;
  vo.PersonBioVo.Cpf = asked.CpfCliente;
  vo.PersonBioVo.Minutias.push_back(std::move(minutia));
  return vo;
}

// The record as JSON, enveloped for the recipient: the token's hexadecimal text, or the answer.
std::expected<std::string, utils::MessageResponse> seal(const HandlerFrame& frame,
                                                         const model::BioCaptureProcessRequestVo& record,
                                                         const std::string& recipientBase64) {
  auto json = utils::ToJSON(record);
  if (!json) {
    frame.logError("error parse to json, message: ", json.error());
    return std::unexpected(frame.fail(kBadRequest, json.error()));
  }
  auto certificate = base64Decode(recipientBase64);
  if (!certificate) {
    frame.logError("DecodeString function of GetFingerPrintTesmar with error, message: ", certificate.error());
    return std::unexpected(frame.fail(kBadRequest, certificate.error()));
  }
  auto envelope = EncryptedMessageAES128CBC(
      std::span(reinterpret_cast<const std::uint8_t*>(json->data()), json->size()), *certificate);
  if (!envelope) {
    frame.logError("EncryptedMessageAES128CBC function of GetFingerPrintTesmar with error, message: ", envelope.error());
    return std::unexpected(frame.fail(kBadRequest, envelope.error()));
  }
  return hexLower(*envelope);
}

}  // namespace

utils::MessageResponse Impl::getFingerPrintTesmar(const utils::Context& context, const utils::MessageRequest& request) {
  HandlerFrame frame(logger, "init getFingerPrintTesmar, content: ", "finished getFingerPrintTesmar", request);

  model::GetFingerTesmar asked;
  if (auto decoded = utils::FromJSON(request.Content, &asked); !decoded) {
    frame.logError("error parse content, message: ", decoded.error());
    return frame.fail(kBadRequest, errBase64Attribute);
  }
  if (asked.IDMinutiaType == 0) asked.IDMinutiaType = kUnknownMinutiaType;
  auto resolved = resolveAcronym(asked.Acronym);
  if (!resolved) {
    frame.logError("invalid provider acronym, message: ", errReaderAcronymNotFound);
    return frame.fail(kBadRequest, errReaderAcronymNotFound);
  }
  frame.setAcronym(resolved->acronym);
  // Without a recipient nothing could be sent: refuse before the user puts a finger on.
  if (!recipientCertificate_ || recipientCertificate_->empty()) {
    const std::string why = std::string("the recipient certificate of the encrypted capture is not configured (setting ") +
                            kRecipientCertificateSetting + ")";
    frame.logError("envelope recipient certificate missing, message: ", why);
    return frame.fail(kBadRequest, why);
  }
  Service& driver = *resolved->driver;

  // Unlike the plain capture, a library that does not load is a 400 here.
  if (auto refused = prepareDriver(frame, driver, kBadRequest)) return std::move(*refused);
  StopOnError stopOnError(driver);

  auto finger = captureFinger(context, driver, converter_, frame.log());
  if (!finger) {
    // A connection that went away has had its stop already; a busy driver is another request's.
    if (finger.error().disconnected || finger.error().error == kSecugenBusy) stopOnError.disarm();
    frame.logError(finger.error().step == CaptureFailure::Capture
                       ? "GetFingerPrint function of GetFingerPrintTesmar with error, message: "
                       : "function ConvertImageToFormat in GetFingerPrintTesmar error, message: ",
                   finger.error().error);
    return frame.fail(kBadRequest, finger.error().error);
  }
  auto token = seal(frame, processRequest(asked, std::move(*finger)), *recipientCertificate_);
  if (!token) return std::move(token.error());
  stopOnError.disarm();
  return frame.answer(model::BiometricTokenTesmar{.BiometricToken = std::move(*token)});
}

}  // namespace biometric
