// The abstract two-phase operation of the legacy patcher and its statistics
// reporter: a record of one operation's versions and outcome, sent once, at
// the end of the first stage that settles the outcome. One thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "KUPS/Common/Failure.h"
#include "KUPS/Common/Version.h"

namespace Kest::KUPS::Patching {

enum class StatOutcome : int32_t {
  None = 0,
  SucceededFlagged = 1,
  Succeeded = 2,
  Failed = 3,
  Cancelled = 4,
};

class StatReporter {
 public:
  virtual ~StatReporter() = default;
  // "select", "discover", "execute" or "unexpected_shutdown".
  virtual void BeginStage(const char* stage) = 0;
  virtual void EndStage() = 0;
  // Hands the finished record on.
  virtual void Send() = 0;
  // Settles the outcome once: Cancelled or Failed for an error, Succeeded
  // (SucceededFlagged with `flag`) without one when executed; nothing else.
  virtual void SetOutcome(const CodedError* error, bool executed, bool flag);

  StatOutcome GetOutcome() const { return mOutcome; }
  bool IsSent() const { return mSent; }
  void MarkSent() { mSent = true; }
  uint32_t mSourceVersion = kNoVersion;
  uint32_t mTargetVersion = kNoVersion;

 protected:
  bool mSent = false;
  StatOutcome mOutcome = StatOutcome::None;
};

// One stage of a reporter (null: no reporter, nothing happens). Its end
// sends the reporter when the outcome is settled and it was not sent yet.
class StatStage {
 public:
  StatStage(StatReporter* reporter, const char* stage);
  ~StatStage();
  StatStage(const StatStage&) = delete;
  StatStage& operator=(const StatStage&) = delete;

 private:
  StatReporter* mReporter;  // borrowed, may be null
};

// Called with 3, true and the product's id; may be empty (no reporter).
using StatReporterFactory =
    std::function<std::unique_ptr<StatReporter>(int, bool, const char*)>;

// The reporter when no factory is given: it records the outcome only. Its
// destruction without an outcome, or unsent, ends the process.
class NullStatReporter : public StatReporter {
 public:
  ~NullStatReporter() override;
  void BeginStage(const char*) override {}
  void EndStage() override {}
  void Send() override {}
};

class Operation {
 public:
  virtual ~Operation() = default;
  // Plans the change; `error` stays empty on success.
  virtual void Discover(Common::ErrorPtr& error) = 0;
  // Carries the plan out.
  virtual void Execute(Common::ErrorPtr& error) = 0;
  // The operation's reporter, or null.
  virtual StatReporter* GetStatReporter() = 0;
};

}  // namespace Kest::KUPS::Patching
