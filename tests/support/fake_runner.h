// A CommandRunner for tests: records every command it is asked to run and replays scripted
// replies instead of starting anything. Safe to use from several threads.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace mirelock::testing {

class FakeRunner final : public platform::CommandRunner {
 public:
  struct Call {
    std::string Executable;
    std::vector<std::string> Args;
  };
  struct Reply {
    int ExitStatus = 0;
    std::string Output;
    std::string ErrorOutput;
    // When set, the command "cannot start": Run fails with this text.
    std::optional<std::string> StartError;

    static Reply Exit(int status, std::string output = {}) {
      return Reply{status, std::move(output), {}, std::nullopt};
    }
    static Reply WithOutput(std::string output) { return Reply{0, std::move(output), {}, {}}; }
    static Reply CannotStart(std::string text) { return Reply{0, {}, {}, std::move(text)}; }
  };

  // Fails like the real runner, without recording the call, when ctx is already done.
  core::Result<platform::CommandResult> Run(const core::Context& ctx, const std::string& executable,
                                            const std::vector<std::string>& args) override;

  // Replies in order, one per call, before any rule or the default is consulted.
  void Push(Reply r);
  // A reply for every call whose argument vector equals `args` exactly (rules are tried in the
  // order they were added; a queued reply still wins).
  void When(std::vector<std::string> args, Reply r);
  // The reply when nothing else applies (initially: exit 0, no output).
  void SetDefault(Reply r);
  // The n-th call (1-based, counted from now on) gets `r`, whatever else is scripted.
  void FailAt(int n, Reply r);

  // Called with every recorded call before it is answered (e.g. to read a file the command
  // names while it still exists); outside the runner's lock.
  void OnCall(std::function<void(const Call&)> fn);

  std::vector<Call> calls() const;
  std::size_t callCount() const;
  void ClearCalls();

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;                                        // guarded by mu_
  std::deque<Reply> queue_;                                        // guarded by mu_
  std::vector<std::pair<std::vector<std::string>, Reply>> rules_;  // guarded by mu_
  Reply default_;                                                  // guarded by mu_
  std::optional<std::pair<std::size_t, Reply>> failAt_;            // guarded by mu_
  std::function<void(const Call&)> onCall_;                        // guarded by mu_
};

}  // namespace mirelock::testing
