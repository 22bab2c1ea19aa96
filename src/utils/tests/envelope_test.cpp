#include "utils/envelope.h"

#include <gtest/gtest.h>

#include "utils/json.h"

namespace utils {
namespace {

TEST(Envelope, EmptyResponse) {
  EXPECT_EQ(*ToJSON(MessageResponse{}), R"({"action":"","error":{},"hash":"","nonce":0})");
}

}  // namespace
}  // namespace utils
