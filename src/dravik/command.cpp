#include "dravik/command.h"

namespace dravik {

Outcome guarded(OtherFailures mode, const std::function<nlohmann::json()>& operation) {
  try {
    return Outcome::success(operation());
  } catch (const CommandError& failure) {
    return Outcome::error(failure.what());
  } catch (const SilentFailure&) {
    return Outcome::error(nullptr);
  } catch (const std::exception& failure) {
    if (mode == OtherFailures::AsText) {
      return Outcome::error(failure.what());
    }
    return Outcome::error(nullptr);
  } catch (...) {
    return Outcome::error(nullptr);
  }
}

const std::string& word(const Words& words, std::size_t position) {
  if (position == 0 || position > words.size()) {
    throw SilentFailure();
  }
  return words[position - 1];
}

}  // namespace dravik
