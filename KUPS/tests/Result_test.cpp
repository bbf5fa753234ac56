/*
 * Checks the conversions between patch result codes, HRESULTs and Win32 errors, and that turning a
 * success into a patch result is logged and yields failure.
 */
#include "KUPS/Common/Result.h"

#include <gtest/gtest.h>

#include "foundation/tests/CapturedLog.h"

namespace Kest::KUPS::Common {
namespace {

TEST(KupsResultTest, ConvertsBetweenCodeSets) {
  EXPECT_EQ(ToHResult(2), kEAbort);
  EXPECT_EQ(ToHResult(14), kEFail);
  EXPECT_EQ(ToHResult(1), kEFail);
  EXPECT_EQ(ToPatchResult(kEAbort), 2);
  EXPECT_EQ(ToPatchResult(static_cast<HRESULT>(0x80070070u)), 14);
  EXPECT_EQ(ToPatchResult(static_cast<HRESULT>(0x80070005u)), 1);
  EXPECT_EQ(ToPatchResult(kEFail), 1);
  // 12007 is 0x2EE7, placed in the low half under 0x8007. Zero and negative values pass through
  // unchanged.
  EXPECT_EQ(HResultFromWin32(12007), static_cast<HRESULT>(0x80072EE7u));
  EXPECT_EQ(HResultFromWin32(0), 0);
  EXPECT_EQ(HResultFromWin32(-5), -5);
}

TEST(KupsResultTest, SuccessIsReportedAndGivesFailed) {
  for (HRESULT value : {0, 1}) {
    CapturedLog log;
    EXPECT_EQ(ToPatchResult(value), 1);
    CapturedLog::Line line;
    EXPECT_TRUE(log.Find("ALE-10000012", &line));
  }
  CapturedLog log;
  ToPatchResult(kEFail);
  CapturedLog::Line line;
  EXPECT_FALSE(log.Find("ALE-10000012", &line));
}

}  // namespace
}  // namespace Kest::KUPS::Common
