// What every biometric handler does on entry and on every way out: the entry line with the request's
// content, the exit line last, the request's hash in every answer, and the "Acronym" field on the
// lines that follow the acronym's resolution (for this request only).
#pragma once

#include <string>
#include <string_view>

#include "biometric/service/text.h"
#include "utils/envelope.h"
#include "utils/logger.h"

namespace biometric {

class HandlerFrame {
 public:
  HandlerFrame(const utils::Logger& logger, std::string_view entryText, std::string_view exitText,
               const utils::MessageRequest& request)
      : log_(logger), exitText_(exitText), hash_(request.Hash) {
    log_.info(std::string(entryText) + loggableContent(request.Content));
  }
  ~HandlerFrame() { log_.info(exitText_); }
  HandlerFrame(const HandlerFrame&) = delete;
  HandlerFrame& operator=(const HandlerFrame&) = delete;

  void setAcronym(const std::string& acronym) { log_ = log_.withField("Acronym", acronym); }
  const utils::Logger& log() const { return log_; }

  // Logs at level error the line's text followed by the error's text.
  void logError(std::string_view text, std::string_view why) const {
    log_.error(std::string(text) + std::string(why));
  }
  utils::MessageResponse fail(std::int64_t status, std::string_view message) const {
    return utils::errorResponse(status, std::string(message), hash_);
  }
  template <class T>
  utils::MessageResponse answer(T content) const {
    utils::MessageResponse response;
    response.Content = std::move(content);
    response.Hash = hash_;
    return response;
  }

 private:
  utils::Logger log_;
  std::string_view exitText_;
  std::string hash_;
};

inline constexpr std::int64_t kBadRequest = 400;
inline constexpr std::int64_t kInternalError = 500;

}  // namespace biometric
