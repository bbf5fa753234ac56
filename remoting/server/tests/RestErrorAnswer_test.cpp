/*
 * Checks that an error answer is a structure whose members come in the order errorCode,
 * httpStatus, message, although MakeErrorAnswer takes the status first, and that they hold the
 * values passed in.
 */
#include "remoting/server/RestErrorAnswer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Kest {
namespace {

TEST(RestErrorAnswerTest, MembersInStructureOrder) {
  BindingProperty answer =
      MakeErrorAnswer(406, RestErrors::kBadResponseFormat, RestErrors::kUnsupportedResponseFormat);
  ASSERT_TRUE(answer.IsStructure());
  std::vector<std::string> names;
  for (const auto& member : *answer.Members()) names.push_back(member.first->text);
  EXPECT_EQ(names, (std::vector<std::string>{"errorCode", "httpStatus", "message"}));
  EXPECT_EQ(answer.GetMember("httpStatus").ToInt64(), 406);
  EXPECT_EQ(answer.GetMember("errorCode").ToString(), "BAD_RESPONSE_FORMAT");
  EXPECT_EQ(answer.GetMember("message").ToString(), "Unsupported response format");
}

}  // namespace
}  // namespace Kest
